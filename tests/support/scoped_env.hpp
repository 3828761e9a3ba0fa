// Environment variables changed for one scope. Only while no other thread of the test runs:
// the environment is not safe to change under a concurrent reader.
#pragma once

#include <optional>
#include <string>

namespace korvane::test {

// Sets name to value, or removes it given std::nullopt, and puts back what was there when the
// object goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// TZ for one scope, with the C library's idea of the local zone following it both ways.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> tz_;
};

}  // namespace korvane::test
