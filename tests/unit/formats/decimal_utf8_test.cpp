#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "formats/decimal.hpp"
#include "formats/utf8.hpp"

using namespace korvane;

// The layouts differ only in where the exponent form starts and how its exponent is written;
// the digits are the shortest that read back, also where the exact decimal is longer.
TEST(ShortestDecimalTest, DigitsThatReadBackLaidOutByEachLayout) {
    struct Case {
        double value;
        const char* json;
        const char* general;
    };
    const Case cases[] = {
        {0.0, "0", "0"},
        {-0.0, "-0", "-0"},
        {8080, "8080", "8080"},
        {0.1, "0.1", "0.1"},
        {-2.5, "-2.5", "-2.5"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "0.00001", "1e-05"},
        {0.000001, "0.000001", "1e-06"},
        {0.0000001, "1e-7", "1e-07"},
        {123456, "123456", "123456"},
        {1e6, "1000000", "1e+06"},
        {1234567.5, "1234567.5", "1.2345675e+06"},
        {18446744073709551616.0, "18446744073709552000", "1.8446744073709552e+19"},
        {1e21, "1e+21", "1e+21"},
        {1.5e300, "1.5e+300", "1.5e+300"},
        {5e-324, "5e-324", "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        std::string json = "[";
        appendShortestDecimal(json, c.value, kJsonNumberLayout);
        EXPECT_EQ(json, std::string("[") + c.json) << c.json;
        std::string general;
        appendShortestDecimal(general, c.value, kGeneralNumberLayout);
        EXPECT_EQ(general, c.general) << c.general;
    }
}

TEST(Utf8Test, SequenceLengthsOfWellFormedAndIllFormedBytes) {
    struct Case {
        std::string_view bytes;
        size_t length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\xC2\x80", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},      // U+10FFFF
        {"\x80", 0},                     // a continuation byte alone
        {"\xC1\xBF", 0},                // overlong
        {"\xE0\x9F\xBF", 0},           // overlong
        {"\xED\xA0\x80", 0},           // a surrogate
        {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xE2\x82", 0},                // cut short
        {"\xE2\x82" "a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    // The end of the view bounds the sequence, not the end of the memory.
    EXPECT_EQ(utf8SequenceLength(std::string_view("\xE2\x82\xAC", 2), 0), 0u);
}
