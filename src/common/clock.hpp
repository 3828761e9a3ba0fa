// The wall clock and calendar dates in 64-bit seconds on every board.
//
// On Debian's 32-bit ARM, time_t is 32 bits: time(), clock_gettime() and localtime_r() stop at
// 2038-01-19 03:14:07 UTC, and building with 64-bit time_t would change the layout of every
// system library's structures that hold one. Time stamps the agent computes or writes go
// through here instead.
#pragma once

#include <cstdint>

namespace korvane {

// Seconds since 1970-01-01 00:00:00 UTC, past 2038 on 32-bit boards too.
int64_t wallClockSeconds();

struct CivilTime {
    int64_t year = 1970;
    int month = 1;   // 1 to 12
    int day = 1;     // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The date and time of day in UTC.
CivilTime utcCivilTime(int64_t secondsSinceEpoch);

// The date and time of day in the process's time zone (TZ). Beyond the range of a 32-bit
// time_t the zone's offset is taken from the same date 28 years (whole weekday and leap-year
// cycles) nearer, so summer-time rules by weekday still apply; the date itself is exact.
CivilTime localCivilTime(int64_t secondsSinceEpoch);

}  // namespace korvane
