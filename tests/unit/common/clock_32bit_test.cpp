// Time stamps on 32-bit boards, where time_t ends in January 2038: calendar dates in 64-bit
// seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/clock.hpp"
#include "support/scoped_env.hpp"

namespace korvane {
namespace {

std::string text(const CivilTime& t) {
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.year), t.month, t.day,
                  t.hour, t.minute, t.second);
    return out;
}

// Central European time as a rule, not a file: summer time from the last Sunday of March,
// 01:00 UTC, to the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace

TEST(Clock, UtcDatesEitherSideOf2038And2106) {
    struct Case {
        int64_t seconds;
        const char* date;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1969-12-31 23:59:59"},
        {951782400, "2000-02-29 00:00:00"},
        {2147483647, "2038-01-19 03:14:07"},   // the last second of a 32-bit time_t
        {2147483648, "2038-01-19 03:14:08"},
        {3093563648, "2068-01-12 03:14:08"},
        {4107542400, "2100-03-01 00:00:00"},   // 2100 is no leap year
        {4294967296, "2106-02-07 06:28:16"},   // past an unsigned 32-bit count too
        {-2147483649, "1901-12-13 20:45:51"},
        {253402300799, "9999-12-31 23:59:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(utcCivilTime(c.seconds)), c.date) << c.seconds;
}

TEST(Clock, LocalDatesPast2038KeepTheZonesSummerTimeRule) {
    test::ScopedTimeZone zone(kCentralEurope);
    struct Case {
        int64_t seconds;
        const char* date;
    };
    const Case cases[] = {
        {1709622489, "2024-03-05 08:08:09"},
        {2159006400, "2038-06-01 14:00:00"},
        {2210241600, "2040-01-15 13:00:00"},
        {2216249999, "2040-03-25 01:59:59"},  // the last second before summer time
        {2216250000, "2040-03-25 03:00:00"},
        {2224756800, "2040-07-01 14:00:00"},
        {2234998799, "2040-10-28 02:59:59"},
        {2234998800, "2040-10-28 02:00:00"},
        {4338964800, "2107-07-01 14:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(localCivilTime(c.seconds)), c.date) << c.seconds;
}

}  // namespace korvane
