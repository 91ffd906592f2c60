/*
 * Tests the embedded privacy DLL resources: which resource id each processor architecture gets,
 * and that each resource is a zlib stream inflating to the matching file read by standIn. It also
 * covers how InflateBuffer handles good, empty, padded, cut and damaged streams. ExtractPrivacyDll
 * must write the file, replace one that another descriptor holds open, and fail without leaving a
 * file behind. deflateText and inflateText adapt zlib's compress2 and InflateBuffer to
 * std::string.
 */
#include "agent/agent_resources.h"
#include "agent/privacy_dll.h"
#include "platform/processor.h"

#include "tests/support/test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

std::string standIn(const char* name) {
    return testsupport::readFile(std::string(AGENT_STANDIN_DIR) + "/" + name);
}

std::string deflateText(const std::string& raw) {
    // compressBound gives the most bytes compress2 can produce for this input, so the buffer
    // cannot be too small; it is then cut to the size actually written. Level 6 is zlib's default
    // level.
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        raw.size(), 6),
              Z_OK);
    out.resize(size);
    return out;
}

bool inflateText(const std::string& packed, std::string* raw) {
    std::unique_ptr<unsigned char[]> out;
    size_t size = 0;
    bool ok = InflateBuffer(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), out, size);
    // raw is assigned only on success, so after a failed call it still holds the previous result.
    if (ok)
        raw->assign(reinterpret_cast<const char*>(out.get()), size);
    return ok;
}

TEST(PrivacyDll, ChoiceByProcessor) {
    // Only kArchitectureIntel gets 102, the resource holding ddaprivacy_x86.dll; every other
    // architecture, the unknown one included, gets 101.
    const std::pair<unsigned, int> table[] = {{platform::kArchitectureIntel, 102},
                                              {platform::kArchitectureAmd64, 101},
                                              {platform::kArchitectureArm64, 101},
                                              {platform::kArchitectureArm, 101},
                                              {platform::kArchitectureUnknown, 101}};
    for (auto [arch, id] : table)
        EXPECT_EQ(privacyDllIdFor(arch), id) << arch;
}

TEST(PrivacyDll, ResourcesAreZlibStreamsOfTheStandIns) {
    const struct {
        const char* type;
        int id;
        const char* file;
    } table[] = {{"DDAPRIVKXRES", 101, "ddaprivacy_x64.dll"},
                 {"DDAPRIVKXRES", 102, "ddaprivacy_x86.dll"},
                 {"AGENTKXRES", 103, "agentkx_x64.dll"}};
    for (const auto& row : table) {
        const AgentResource* r = findAgentResource(row.type, row.id);
        ASSERT_NE(r, nullptr) << row.id;
        EXPECT_EQ(r->language, 2052);
        std::string raw;
        ASSERT_TRUE(inflateText(std::string(reinterpret_cast<const char*>(r->data), r->size), &raw)) << row.id;
        EXPECT_EQ(raw, standIn(row.file)) << row.id;
    }
    // A lookup must match type and id together: an id that exists under the other type is not
    // found.
    EXPECT_EQ(findAgentResource("DDAPRIVKXRES", 103), nullptr);
    EXPECT_EQ(findAgentResource("AGENTKXRES", 101), nullptr);
}

TEST(PrivacyDll, InflateBufferCases) {
    std::string big;
    // (i * 7919) % 251 yields a byte sequence that repeats every 251 bytes; only the 400000-byte
    // total matters here.
    for (unsigned i = 0; i < 400000; ++i)
        big += static_cast<char>((i * 7919u) % 251u);
    std::string packed = deflateText(big);
    std::string raw;

    EXPECT_TRUE(inflateText(packed, &raw));
    EXPECT_EQ(raw, big); // larger than the initial reservation and many windows long

    EXPECT_TRUE(inflateText(deflateText(""), &raw));
    EXPECT_EQ(raw, "");

    // Bytes after the end of the stream are ignored, and the call still succeeds.
    EXPECT_TRUE(inflateText(packed + "trailing bytes", &raw));
    EXPECT_EQ(raw, big);

    EXPECT_FALSE(inflateText(packed.substr(0, packed.size() / 2), &raw)) << "truncated stream";
    // Dropping just the last byte cuts the Adler-32 trailer, which alone must already make
    // inflation fail.
    EXPECT_FALSE(inflateText(packed.substr(0, packed.size() - 1), &raw)) << "missing trailer byte";
    std::string damaged = packed;
    damaged[damaged.size() - 2] ^= 0x55; // checksum
    EXPECT_FALSE(inflateText(damaged, &raw)) << "bad checksum";
    EXPECT_FALSE(inflateText("not a zlib stream at all", &raw));
    EXPECT_FALSE(inflateText("", &raw));
}

TEST(PrivacyDll, ExtractWritesTheStandIn) {
    testsupport::TempDir dir;
    ASSERT_TRUE(ExtractPrivacyDll(dir.file("x64.dll"), 101));
    EXPECT_EQ(testsupport::readFile(dir.file("x64.dll")), standIn("ddaprivacy_x64.dll"));
    ASSERT_TRUE(ExtractPrivacyDll(dir.file("x86.dll"), 102));
    EXPECT_EQ(testsupport::readFile(dir.file("x86.dll")), standIn("ddaprivacy_x86.dll"));
}

TEST(PrivacyDll, ExtractReplacesAFileHeldOpenByAnother) {
    testsupport::TempDir dir;
    std::string path = dir.file("priv\xc3\xa4\xe6\x96\x87.dll"); // non-ASCII in UTF-8
    // The old content is 1000000 bytes, so any of it that survived would show after the DLL. The
    // other descriptor stays open across the call and is closed only afterwards.
    testsupport::writeFile(path, std::string(1000000, 'z'));
    int held = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(ExtractPrivacyDll(path, 102));
    ::close(held);
    EXPECT_EQ(testsupport::readFile(path), standIn("ddaprivacy_x86.dll"));
}

TEST(PrivacyDll, ExtractFailures) {
    testsupport::TempDir dir;
    EXPECT_FALSE(ExtractPrivacyDll(dir.file("missing/folder.dll"), 101));
    EXPECT_FALSE(ExtractPrivacyDll("", 101));
    // Id 103 exists, but only under AGENTKXRES, so extraction fails; the stat call below confirms
    // no file was created.
    EXPECT_FALSE(ExtractPrivacyDll(dir.file("wrong-id.dll"), 103)); // a resource of another type
    struct stat st {};
    EXPECT_NE(::stat(dir.file("wrong-id.dll").c_str(), &st), 0);
}

} // namespace
