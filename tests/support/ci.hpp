// Tests that cannot run on this machine: a skip on a developer's machine, a failure under CI=true,
// where a green run must mean that every test ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace korvane::ci {

inline bool everyTestMustRun() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace korvane::ci

// Ends the test with reason (text): skipped, or failed under CI=true.
#define KORVANE_CANNOT_RUN_HERE(reason)                                                         \
    do {                                                                                        \
        if (::korvane::ci::everyTestMustRun())                                                  \
            GTEST_FAIL() << "cannot run here, and under CI=true every test must: " << (reason); \
        GTEST_SKIP() << (reason);                                                               \
    } while (0)
