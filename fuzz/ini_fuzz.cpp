// The private-profile INI writer and reader: whatever a value holds, writing it and reading it back
// gives its first line (as the private-profile reader gives values: without surrounding blanks and
// without one pair of surrounding quotes), and no other key or section appears (no key injection
// through values).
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
    auto expected = [](const std::string& s) {
        static const char* const blanks = " \t\r\n\v\f\x1a";
        size_t b = s.find_first_not_of(blanks);
        size_t e = s.find_last_not_of(blanks);
        std::string v = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    };
    if (got != expected(firstLine))
        std::abort();
    if (profile::getString(file, "LOGIN", "pwd", "<none>") != "fixed")
        std::abort();
    if (profile::getString(file, "LOGIN", "autoLogin", "<none>") != "<none>" ||
        profile::getString(file, "SECURITY", "Acount", "<none>") != "<none>")
        std::abort();
    return 0;
}
