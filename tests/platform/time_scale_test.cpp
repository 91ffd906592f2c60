// The time scale: periods shrink freely, time-outs that bound a failure keep a floor that a busy
// machine meets, and the factor is the one the environment names at the time of the call.
#include "platform/environment.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

struct ScaleCase {
    const char* name;
    double scale;
    long long real;
    long long period;  // scaled()
    long long timeout; // scaledTimeout()
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(TimeScale, PeriodsScaleAndTimeoutsKeepTheirFloor) {
    const ScaleCase& c = GetParam();
    testsupport::ScopedEnvironment env(c.scale);
    EXPECT_EQ(platform::scaled(milliseconds(c.real)).count(), c.period);
    EXPECT_EQ(platform::scaledTimeout(milliseconds(c.real)).count(), c.timeout);
    EXPECT_EQ(platform::scaledMs(static_cast<int>(c.real)), c.period);
    EXPECT_EQ(platform::scaledTimeoutMs(static_cast<int>(c.real)), c.timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeScale,
                         ::testing::Values(ScaleCase{"Unscaled", 1.0, 5000, 5000, 5000},
                                           // The HTTP request time-out under the end-to-end tests' scale.
                                           ScaleCase{"RequestAtFivePercent", 0.05, 5000, 250, 2000},
                                           ScaleCase{"LongWaitAboveTheFloor", 0.05, 75000, 3750, 3750},
                                           // A short real value is its own floor: a test asks for a short time-out so.
                                           ScaleCase{"ShortRealValue", 0.01, 300, 3, 300},
                                           ScaleCase{"ExactlyTheFloor", 0.001, 2000, 2, 2000},
                                           ScaleCase{"NeverBelowOneMillisecond", 0.0001, 1000, 1, 1000},
                                           ScaleCase{"Slower", 2.0, 5000, 10000, 10000},
                                           ScaleCase{"Zero", 0.05, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<ScaleCase>& i) { return std::string(i.param.name); });

TEST(TimeScaleEnvironment, TheFactorFollowsTheEnvironment) {
    {
        testsupport::ScopedEnvironment env(0.5);
        EXPECT_DOUBLE_EQ(platform::timeScale(), 0.5);
    }
    {
        testsupport::ScopedEnvironment env(0.25);
        EXPECT_DOUBLE_EQ(platform::timeScale(), 0.25);
        for (const char* bad : {"", "abc", "-1", "0", "inf", "nan"}) {
            SCOPED_TRACE(bad);
            ::setenv("BRINDLEWAY_TIME_SCALE", bad, 1);
            EXPECT_DOUBLE_EQ(platform::timeScale(), 1.0);
        }
    }
}

} // namespace
