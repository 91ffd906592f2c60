// The built kpsdk.dll offers its C functions and nothing else: read from its dynamic symbol table.
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Every symbol the library defines for others: global, weak or unique, and not undefined.
std::set<std::string> exportedSymbols(const std::string& path, std::string& problem) {
    // Reads the whole file into memory; a missing or unreadable file gives an empty image, which
    // the size check below turns into the "not a 64-bit ELF file" problem.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // The header is copied only after the magic bytes and the 64-bit class are checked, so a
    // 32-bit or non-ELF file is never read as an Elf64_Ehdr.
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64) {
        problem = "not a 64-bit ELF file";
        return names;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof(eh));
    // Copies the i-th section header from the table at e_shoff, stepping e_shentsize bytes per
    // entry: with a 64-byte stride, i = 3 is read from e_shoff + 192.
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        // In a dynamic symbol section, sh_link gives the index of the string table that holds the
        // symbol names.
        Elf64_Shdr strtab = section(sh.sh_link);
        // Starts at one entry in, skipping entry 0, the null symbol ELF reserves: with 24-byte
        // entries and sh_size 72, the loop reads the entries at offsets 24 and 48.
        for (size_t off = sh.sh_entsize; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sh.sh_entsize) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + sh.sh_offset + off, sizeof(sym));
            unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Undefined symbols are imports from other libraries and local ones are not visible to
            // others; both are left out.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE))
                continue;
            // st_name is an offset into the linked string table, where each name ends with a NUL
            // byte.
            names.insert(std::string(image.data() + strtab.sh_offset + sym.st_name));
        }
        // Only the first dynamic symbol section is read.
        return names;
    }
    problem = "no dynamic symbol table";
    return names;
}

// Checks both directions, so neither an extra export nor a missing function can pass.
TEST(SdkExports, ExactlyTheTwentyTwoFunctionsOfTheInterface) {
    const std::set<std::string> expected = {
        "KPInitialize",
        "KPSetLanguage",
        "KPUninitialize",
        "KPCreateClientEx",
        "KPCreateClient",
        "KPDestroyClient",
        "KPOpenClientLog",
        "KPOpenLog",
        "KPSetClientCallback",
        "KPClientLoginWithLicense",
        "KPClientLogout",
        "KPGetClientAddress",
        "KPCreateClientSession",
        "KPSetClientSessionOpt",
        "KPGetClientSessionName",
        "KPGetClientSessionConnection",
        "KPDestroyClientSession",
        "KPEnumClientSession",
        "KPClientRunDesktopAgent",
        "KPClientRunDragServer",
        "KPGetLastError",
        "KPGetErrorDesc",
    };
    std::string problem;
    std::set<std::string> exported = exportedSymbols(testsupport::binPath("kpsdk.dll"), problem);
    // Stops here when the file could not be parsed, so an empty set is not reported as twenty-two
    // missing functions.
    ASSERT_TRUE(problem.empty()) << problem;
    std::vector<std::string> extra, missing;
    for (const std::string& name : exported)
        if (!expected.count(name))
            extra.push_back(name);
    for (const std::string& name : expected)
        if (!exported.count(name))
            missing.push_back(name);
    // Each difference is printed by name, so a failure shows exactly which symbols differ.
    EXPECT_TRUE(extra.empty()) << "exported beyond the interface: " << ::testing::PrintToString(extra);
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
}

} // namespace
