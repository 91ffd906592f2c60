#include "platform/error_codes.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::NamedMapping;
using platform::NamedMutex;

TEST(NamedMutex, SecondHolderSeesAlreadyExists) {
    testsupport::ScopedEnvironment env;
    auto first = NamedMutex::create("Global\\test-mutex");
    ASSERT_TRUE(first->valid());
    EXPECT_TRUE(first->owned());
    EXPECT_EQ(first->error(), 0u);
    auto second = NamedMutex::create("Global\\test-mutex");
    EXPECT_EQ(second->error(), platform::kErrorAlreadyExists);
    EXPECT_FALSE(second->owned());
    first.reset();
    second.reset();
    // Released with its holders: a new creator owns it again.
    auto third = NamedMutex::create("Global\\test-mutex");
    EXPECT_TRUE(third->owned());
}

TEST(NamedMutex, ReleasedWhenTheHolderDies) {
    testsupport::ScopedEnvironment env;
    pid_t child = ::fork();
    if (child == 0) {
        auto m = NamedMutex::create("Global\\dying");
        ::_exit(m->owned() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(NamedMutex::isHeld("Global\\dying"));
    EXPECT_TRUE(NamedMutex::create("Global\\dying")->owned());
}

TEST(NamedMapping, CreatorAndOpenerShareBytes) {
    testsupport::ScopedEnvironment env;
    unsigned long err = 99;
    auto created = NamedMapping::create("Wstesi\\map-a", 32, err);
    ASSERT_TRUE(created);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(created->size(), 32u);
    std::memcpy(created->data(), "\x39\x82", 2);
    auto opened = NamedMapping::open("Wstesi\\map-a", false, err);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::memcmp(opened->data(), "\x39\x82", 2), 0);
    EXPECT_EQ(opened->owner(), ::getuid());
    // A one-time read sees what a view shows, and no more than the object holds.
    char bytes[64];
    NamedMapping::Snapshot found;
    ASSERT_TRUE(NamedMapping::read("Wstesi\\map-a", bytes, 2, found, err));
    EXPECT_EQ(std::memcmp(bytes, "\x39\x82", 2), 0);
    EXPECT_EQ(found.size, 32u);
    EXPECT_EQ(found.owner, ::getuid());
    ASSERT_TRUE(NamedMapping::read("Wstesi\\map-a", bytes, sizeof(bytes), found, err));
    EXPECT_EQ(std::memcmp(bytes, "\x39\x82", 2), 0);
    auto again = NamedMapping::create("Wstesi\\map-a", 32, err);
    ASSERT_TRUE(again);
    EXPECT_EQ(err, platform::kErrorAlreadyExists);
}

TEST(NamedMapping, MissingAndStaleObjectsAreNotFound) {
    testsupport::ScopedEnvironment env;
    unsigned long err = 0;
    EXPECT_FALSE(NamedMapping::open("nothing-here", false, err));
    EXPECT_EQ(err, platform::kErrorFileNotFound);
    {
        auto m = NamedMapping::create("short-lived", 16, err);
        ASSERT_TRUE(m);
    }
    char byte = 0;
    NamedMapping::Snapshot found;
    {
        auto m = NamedMapping::create("read-stale", 16, err);
        ASSERT_TRUE(m);
    }
    // Its last holder is gone, so the file left behind is stale, also for a one-time read.
    EXPECT_FALSE(NamedMapping::open("short-lived", false, err));
    EXPECT_EQ(err, platform::kErrorFileNotFound);
    EXPECT_FALSE(NamedMapping::read("read-stale", &byte, 1, found, err));
    EXPECT_EQ(err, platform::kErrorFileNotFound);
    EXPECT_FALSE(NamedMapping::read("nothing-here", &byte, 1, found, err));
    EXPECT_EQ(err, platform::kErrorFileNotFound);
}

// A stale object met by several openers at once, as when a crashed service's port is read by the
// window program while the restarted service looks for an old copy before it creates its own:
// one opener's look at the lock must never make another take the stale object for a live one.
TEST(NamedMapping, OpenersAtTheSameMomentAllFindAStaleObjectGone) {
    testsupport::ScopedEnvironment env;
    unsigned long err = 0;
    int foundLive = 0;
    for (int round = 0; round < 300 && foundLive == 0; ++round) {
        {
            auto m = NamedMapping::create("stale-port", 32, err);
            ASSERT_TRUE(m);
            std::memset(m->data(), 7, 32);
        }
        std::atomic<int> ready{0};
        std::atomic<int> live{0};
        std::vector<std::thread> openers;
        for (int t = 0; t < 3; ++t)
            openers.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 3) {
                }
                unsigned long e = 0;
                char byte = 0;
                NamedMapping::Snapshot found;
                if (t == 0 ? NamedMapping::open("stale-port", false, e) != nullptr
                           : NamedMapping::read("stale-port", &byte, 1, found, e))
                    ++live;
            });
        for (std::thread& o : openers)
            o.join();
        foundLive = live.load();
    }
    EXPECT_EQ(foundLive, 0);
}

} // namespace
