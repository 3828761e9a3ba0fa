#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "formats/decimal.hpp"
#include "common/text.hpp"
#include "formats/utf8.hpp"
#include "common/unique_fd.hpp"

using namespace korvane;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Every descriptor closes exactly once: on reset, on assignment over it, never after release.
TEST(UniqueFdTest, ClosesWhatItHoldsOnceAndNothingItHandedOver) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd first(ends[0]);
    UniqueFd second(ends[1]);
    first = std::move(second);  // ends[0] closes, ends[1] moves
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_TRUE(isOpen(ends[1]));
    EXPECT_FALSE(second.valid());

    const int handed = first.release();
    EXPECT_EQ(handed, ends[1]);
    EXPECT_FALSE(first.valid());
    first.reset();
    EXPECT_TRUE(isOpen(handed));

    {
        UniqueFd scoped(handed);
    }
    EXPECT_FALSE(isOpen(handed));
}

// An unset variable reads as empty, as an empty one does.
TEST(EnvironmentTest, UnsetReadsAsEmpty) {
    ::setenv("KORVANE_TEXT_TEST_SET", "value", 1);
    ::setenv("KORVANE_TEXT_TEST_EMPTY", "", 1);
    ::unsetenv("KORVANE_TEXT_TEST_UNSET");
    EXPECT_EQ(environmentVariable("KORVANE_TEXT_TEST_SET"), "value");
    EXPECT_EQ(environmentVariable("KORVANE_TEXT_TEST_EMPTY"), "");
    EXPECT_EQ(environmentVariable("KORVANE_TEXT_TEST_UNSET"), "");

    const Environment env = currentEnvironment();
    EXPECT_EQ(environmentValue(env, "KORVANE_TEXT_TEST_SET"), "value");
    EXPECT_EQ(environmentValue(env, "KORVANE_TEXT_TEST_UNSET"), "");
    ::unsetenv("KORVANE_TEXT_TEST_SET");
    ::unsetenv("KORVANE_TEXT_TEST_EMPTY");
}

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

// A positional write leaves the descriptor where it was; the plain one moves it.
TEST(WriteFullyTest, AtAnOffsetAndAtThePosition) {
    char path[] = "/tmp/korvane-write-XXXXXX";
    UniqueFd file(::mkstemp(path));
    ASSERT_TRUE(file.valid());
    ::unlink(path);
    EXPECT_EQ(writeFully(file.get(), "abc"), 0);
    EXPECT_EQ(writeFullyAt(file.get(), "XY", 5), 0);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3);
    EXPECT_EQ(writeFully(file.get(), "d"), 0);
    char content[8] = {};
    ASSERT_EQ(::pread(file.get(), content, sizeof content, 0), 7);
    EXPECT_EQ(std::string(content, 7), std::string("abcd\0XY", 7));
    EXPECT_EQ(writeFullyAt(-1, "x", 0), EBADF);
}
