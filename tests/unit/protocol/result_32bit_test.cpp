// The results' time stamps on 32-bit boards, where time_t ends in January 2038: the wall clock
// in 64-bit seconds, as the system clock reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "common/clock.hpp"
#include "protocol/result.hpp"

namespace korvane {

TEST(Clock, WallClockAgreesWithTheSystemClockToday) {
    // CLOCK_REALTIME itself: time() reads a coarse clock that can trail it across a second.
    auto systemSeconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec);
    };
    const int64_t before = systemSeconds();
    const int64_t now = wallClockSeconds();
    const int64_t after = systemSeconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    const int64_t stamp = resultTimestamp();
    EXPECT_EQ(stamp % 1000, 0);
    EXPECT_LE(stamp / 1000 - after, 1);
}

}  // namespace korvane
