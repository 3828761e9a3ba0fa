/*
 * Changes environment variables and puts the old state back on destruction.
 */
#include "support/scoped_env.hpp"

#include <stdlib.h>
#include <time.h>

namespace korvane::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    tz_.emplace("TZ", zone);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // Reset by hand, because the member's own destructor would run only after tzset had read the
    // temporary zone.
    tz_.reset();
    ::tzset();
}

}  // namespace korvane::test
