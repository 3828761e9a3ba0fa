// The log's dates on 32-bit boards, where time_t ends in January 2038.
#include <gtest/gtest.h>

#include "runtime/log.hpp"
#include "support/scoped_env.hpp"

namespace korvane {

TEST(Clock, LogLinesPast2038CarryTheirDate) {
    test::ScopedTimeZone zone("UTC");
    EXPECT_EQ(formatLogLine("[INFO] ", 2147483648LL, "main.cpp", 42, "message"),
              "[INFO] 2038/01/19 03:14:08 main.cpp:42: message\n");
    EXPECT_EQ(formatLogLine("[ERROR] ", 4294967296LL + 86400, "x.cpp", 7, "m"),
              "[ERROR] 2106/02/08 06:28:16 x.cpp:7: m\n");
}

}  // namespace korvane
