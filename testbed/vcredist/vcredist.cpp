// vcredist_x86.exe stand-in: appends one line with its arguments to
// "$BRINDLEWAY_APP_DIR/vcredist_ran.txt" (else beside the current folder) and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* dir = std::getenv("BRINDLEWAY_APP_DIR");
    std::string target = std::string(dir && *dir ? dir : ".") + "/vcredist_ran.txt";
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    FILE* f = std::fopen(target.c_str(), "ab");
    if (!f)
        return 1;
    std::fprintf(f, "%s\n", line.c_str());
    return std::fclose(f) == 0 ? 0 : 1;
}
