#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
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
