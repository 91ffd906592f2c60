// The private-profile INI writer and reader, over any file and any value:
// - a write gives back, on the next read, the value's first line as the reader gives values
//   (without surrounding blanks and one pair of surrounding quotes), and no other key changes:
//   no key can be injected through a value, and a hand-made file keeps what it said;
// - a delete changes no other key.
// Input: one selector byte, then the file's bytes, then "\xff\xff" and the value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/private_profile.h"

namespace {

struct Name {
    const char* section;
    const char* key;
};
const Name kNames[] = {{"LOGIN", "Acount"}, {"LOGIN", "pwd"},      {"LOGIN", "autoLogin"},
                       {"login", "ACOUNT"}, {"UPDATE", "Version"}, {"SECURITY", "Acount"},
                       {"A", "x"},          {" LOGIN ", " pwd "}};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

bool sameEntry(const Name& a, const Name& b) {
    auto fold = [](std::string s) {
        size_t first = s.find_first_not_of(' ');
        s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(' ') - first + 1);
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return fold(a.section) == fold(b.section) && fold(a.key) == fold(b.key);
}

std::string expectedRead(const std::string& value) {
    static const char* const blanks = " \t\r\n\v\f\x1a";
    std::string s = value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));
    size_t b = s.find_first_not_of(blanks);
    size_t e = s.find_last_not_of(blanks);
    std::string v = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    static const std::string folder = [] {
        char tmpl[] = "/tmp/bw-fuzz-ini-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    const std::string file = folder + "/configure.ini";
    namespace profile = platform::profile;

    const Name& target = kNames[data[0] % kNameCount];
    const bool remove = data[0] & 0x80;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = rest.find("\xff\xff");
    const std::string before = rest.substr(0, split);
    const std::string value = split == std::string::npos ? std::string("value") : rest.substr(split + 2);

    const profile::Profile old = profile::Profile::fromText(before);
    ::unlink(file.c_str());
    if (!before.empty()) {
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(before.data(), 1, before.size(), f) != before.size())
            std::abort();
        std::fclose(f);
    }
    const unsigned long rc = remove ? profile::deleteKey(file, target.section, target.key)
                                    : profile::writeString(file, target.section, target.key, value);
    if (rc != 0)
        return 0;
    const profile::Profile now = profile::Profile::read(file);
    if (!now.ok())
        std::abort();
    for (const Name& n : kNames) {
        if (sameEntry(n, target)) {
            if (!remove && now.getString(n.section, n.key, "<none>", 1u << 16) != expectedRead(value))
                std::abort();
            continue;
        }
        if (now.getString(n.section, n.key, "<none>", 1u << 16) != old.getString(n.section, n.key, "<none>", 1u << 16))
            std::abort();
    }
    return 0;
}
