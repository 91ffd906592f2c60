// The platform layer on a full disk: the objects and services folders on a small tmpfs that the
// test fills. A mapping that cannot be given its space, and a start whose arguments cannot be
// written, report the cause instead of faulting later or being taken for a refusal.
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/named_mapping.h"
#include "platform/service_manager.h"
#include "tests/support/full_tmpfs.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

namespace scm = platform::scm;

class FullDiskTest : public ::testing::Test {
protected:
    // Mounted over `sub` of the platform root; skips the test where mounting is not allowed.
    testsupport::FullTmpfs& mountOver(const std::string& sub) {
        disk_ = std::make_unique<testsupport::FullTmpfs>(env_.platformDir() + "/" + sub);
        return *disk_;
    }
    testsupport::ScopedEnvironment env_;
    std::unique_ptr<testsupport::FullTmpfs> disk_;
};

TEST_F(FullDiskTest, AMappingWithoutSpaceIsNotMadeAndTheCauseIsReported) {
    auto& disk = mountOver("objects");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    ASSERT_TRUE(disk.fill());
    const struct {
        const char* name;
        size_t size;
    } cases[] = {{"Wstesi\\full-port", 32}, {"Xxqsyf\\full-relay", 256}, {"Global\\full-large", 64 * 1024}};
    for (const auto& c : cases) {
        unsigned long err = 0;
        auto m = platform::NamedMapping::create(c.name, c.size, err);
        EXPECT_FALSE(m) << c.name << ": a view of it would fault at its first write";
        EXPECT_EQ(err, static_cast<unsigned long>(ENOSPC)) << c.name;
        // Nothing half-made is left for an opener.
        EXPECT_FALSE(platform::NamedMapping::open(c.name, false, err)) << c.name;
        EXPECT_EQ(err, platform::kErrorFileNotFound) << c.name;
    }
}

TEST_F(FullDiskTest, AStartWhoseArgumentsCannotBeWrittenReportsAFullDisk) {
    auto& disk = mountOver("services");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    scm::ServiceConfig cfg;
    cfg.name = "FullDiskService";
    cfg.displayName = "FullDiskService";
    cfg.commandLine = {"/bin/true"};
    unsigned long err = 0;
    auto service = scm::Service::create(cfg, err);
    ASSERT_TRUE(service) << err;
    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(service->start({"4242"}, err));
    EXPECT_EQ(err, static_cast<unsigned long>(ENOSPC)) << "not a refusal: the disk is full";
    scm::ServiceStatus status;
    ASSERT_TRUE(service->queryStatus(status, err)) << err;
    EXPECT_EQ(status.currentState, scm::SERVICE_STOPPED);
}

} // namespace
