#include "common/clock.hpp"

#include <ctime>
#include <limits>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvane {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 28 years: seven four-year leap cycles of 1461 days, a whole number of weeks. Between
// 1901 and 2099 every date falls on the same weekday 28 years later.
constexpr int64_t kWeekdayCycleSeconds = 7 * 1461 * kSecondsPerDay;

int64_t floorDivide(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    if (value % divisor != 0 && (value < 0) != (divisor < 0)) --quotient;
    return quotient;
}

// The proleptic Gregorian date of a day counted from 1970-01-01, in eras of 400 years
// (146097 days), so that no step overflows for any 64-bit day count a clock can give.
CivilTime civilFromDays(int64_t days, int64_t secondOfDay) {
    const int64_t shifted = days + 719468;  // from 0000-03-01, so that a leap day ends each year
    const int64_t era = floorDivide(shifted, 146097);
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    CivilTime out;
    out.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    out.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    out.year = yearOfEra + era * 400 + (out.month <= 2 ? 1 : 0);
    out.hour = static_cast<int>(secondOfDay / 3600);
    out.minute = static_cast<int>(secondOfDay / 60 % 60);
    out.second = static_cast<int>(secondOfDay % 60);
    return out;
}

CivilTime fromTm(const std::tm& tm) {
    CivilTime out;
    out.year = static_cast<int64_t>(tm.tm_year) + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    return out;
}

// Whole weekday cycles that bring seconds into the range of time_t.
int64_t cyclesOutsideTimeT(int64_t seconds) {
    constexpr int64_t lowest = std::numeric_limits<time_t>::min();
    constexpr int64_t highest = std::numeric_limits<time_t>::max();
    if (seconds > highest) return (seconds - highest) / kWeekdayCycleSeconds + 1;
    if (seconds < lowest) return -((lowest - seconds) / kWeekdayCycleSeconds + 1);
    return 0;
}

}  // namespace

int64_t wallClockSeconds() {
#ifdef SYS_clock_gettime64
    // The kernel's 64-bit clock call, which the C library offers only to programs built with a
    // 64-bit time_t.
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        struct {
            int64_t seconds;
            int64_t nanoseconds;
        } now{};
        if (::syscall(SYS_clock_gettime64, CLOCK_REALTIME, &now) == 0) return now.seconds;
    }
#endif
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

CivilTime utcCivilTime(int64_t secondsSinceEpoch) {
    const int64_t days = floorDivide(secondsSinceEpoch, kSecondsPerDay);
    return civilFromDays(days, secondsSinceEpoch - days * kSecondsPerDay);
}

CivilTime localCivilTime(int64_t secondsSinceEpoch) {
    const int64_t cycles = cyclesOutsideTimeT(secondsSinceEpoch);
    const auto probe = static_cast<time_t>(secondsSinceEpoch - cycles * kWeekdayCycleSeconds);
    std::tm local{};
    if (::localtime_r(&probe, &local) == nullptr) return utcCivilTime(secondsSinceEpoch);
    if (cycles == 0) return fromTm(local);
    return utcCivilTime(secondsSinceEpoch + local.tm_gmtoff);
}

}  // namespace korvane
