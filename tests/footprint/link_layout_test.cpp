// What the programs ask the dynamic loader for: the executable (every mode, the service and the
// desktop agent among them) and the SDK it loads need neither the GUI libraries nor the network
// and crypto stack; those are the window module's alone.
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED names of an ELF64 file, read through its section headers; empty with `error` set
// when the file is not one.
std::vector<std::string> neededLibraries(const std::string& path, std::string& error) {
    std::string bytes = testsupport::readFile(path);
    std::vector<std::string> out;
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        error = path + ": not an ELF64 file";
        return out;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof(eh));
    auto section = [&](size_t i, Elf64_Shdr& sh) {
        size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (eh.e_shentsize < sizeof(Elf64_Shdr) || at + sizeof(sh) > bytes.size())
            return false;
        std::memcpy(&sh, bytes.data() + at, sizeof(sh));
        return sh.sh_type == SHT_NOBITS || sh.sh_offset + sh.sh_size <= bytes.size();
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr dyn, strings;
        if (!section(i, dyn) || dyn.sh_type != SHT_DYNAMIC)
            continue;
        if (!section(dyn.sh_link, strings)) {
            error = path + ": the dynamic section's string table is out of the file";
            return out;
        }
        for (size_t at = dyn.sh_offset; at + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, bytes.data() + at, sizeof(d));
            if (d.d_tag == DT_NULL)
                break;
            if (d.d_tag == DT_NEEDED && d.d_un.d_val < strings.sh_size)
                out.emplace_back(bytes.c_str() + strings.sh_offset + d.d_un.d_val);
        }
        return out;
    }
    error = path + ": no dynamic section";
    return out;
}

bool needs(const std::vector<std::string>& needed, const std::string& prefix) {
    for (const std::string& n : needed)
        if (n.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

const char* const kWindowOnly[] = {"libQt5Widgets.", "libQt5Gui.", "libQt5Network.", "libcurl",
                                   "libssl.",        "libcrypto.", "libgnutls."};

TEST(LinkLayout, ExecutableAndSdkNeedNoGuiNetworkOrCryptoLibrary) {
    for (const char* program : {"Brindleway.exe", "kpsdk.dll"}) {
        std::string error;
        std::vector<std::string> needed = neededLibraries(testsupport::binPath(program), error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_TRUE(needs(needed, "libc.so.")) << program << ": the list was not read";
        for (const char* library : kWindowOnly)
            EXPECT_FALSE(needs(needed, library)) << program << " needs " << library;
    }
}

TEST(LinkLayout, WindowModuleCarriesTheGuiAndNetworkLibraries) {
    std::string error;
    std::vector<std::string> needed = neededLibraries(testsupport::binPath("bw_window.so"), error);
    ASSERT_TRUE(error.empty()) << error;
    for (const char* library : {"libQt5Widgets.", "libQt5Network.", "libcurl", "libcrypto."})
        EXPECT_TRUE(needs(needed, library)) << "bw_window.so does not need " << library;
}

// The INI code uses SimpleIni's header without text conversion, which needs nothing of its library.
TEST(LinkLayout, NoProgramNeedsTheIniLibrary) {
    for (const char* program : {"Brindleway.exe", "bw_window.so", "KPDesktopAgent.exe"}) {
        std::string error;
        std::vector<std::string> needed = neededLibraries(testsupport::binPath(program), error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_FALSE(needs(needed, "libsimpleini.")) << program << " needs libsimpleini";
    }
}

} // namespace
