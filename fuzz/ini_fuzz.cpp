// The private-profile INI writer and reader: whatever a value holds, writing it and reading it back
// gives its first line, and no other key or section appears (no key injection through values).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/private_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    static const std::string folder = [] {
        char tmpl[] = "/tmp/bw-fuzz-ini-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    const std::string file = folder + "/configure.ini";
    ::unlink(file.c_str());
    std::string value(reinterpret_cast<const char*>(data), size);
    // The file's own format has no room for these: NUL ends a C string, and values are trimmed.
    value = value.substr(0, value.find('\0'));
    namespace profile = platform::profile;
    if (profile::writeString(file, "LOGIN", "Acount", value) != 0)
        return 0;
    if (profile::writeString(file, "LOGIN", "pwd", "fixed") != 0)
        return 0;
    std::string firstLine = value.substr(0, value.find_first_of("\r\n"));
    std::string got = profile::getString(file, "LOGIN", "Acount", "<none>", 1u << 16);
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    if (got != trim(firstLine) && got != firstLine)
        std::abort();
    if (profile::getString(file, "LOGIN", "pwd", "<none>") != "fixed")
        std::abort();
    if (profile::getString(file, "LOGIN", "autoLogin", "<none>") != "<none>" ||
        profile::getString(file, "SECURITY", "Acount", "<none>") != "<none>")
        std::abort();
    return 0;
}
