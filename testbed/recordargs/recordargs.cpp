// recordargs: writes its argument vector, one argument per line, to
// "$BRINDLEWAY_APP_DIR/recorded_args.txt" (else beside itself), and exits 0. The file appears
// complete at once (written aside, then renamed), so a reader never sees half of it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* dir = std::getenv("BRINDLEWAY_APP_DIR");
    std::string folder = dir && *dir ? dir : ".";
    std::string target = folder + "/recorded_args.txt";
    std::string temp = target + ".tmp." + std::to_string(::getpid());
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return 1;
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    if (std::fclose(f) != 0)
        return 1;
    return std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : 1;
}
