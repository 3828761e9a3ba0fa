#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;
using namespace std::chrono_literals;

// Deployments and configuration changes take turns on one file; a wait past its patience gives
// up, and a release hands the lock to the one waiting.
TEST(FileLockTest, OneHolderAtATimeWithABoundedWait) {
    UniqueFd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    auto first = std::make_optional<FileLock>(dir.get(), "korvane-lock-test", 1000ms);
    ASSERT_TRUE(first->held());
    EXPECT_FALSE(FileLock(dir.get(), "korvane-lock-test", 20ms).held());
    EXPECT_TRUE(FileLock(dir.get(), "korvane-other-name", 20ms).held());

    auto waiter = std::async(std::launch::async, [&dir] {
        FileLock lock(dir.get(), "korvane-lock-test", 30s);
        return lock.held();
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(FileLock(dir.get(), "korvane-lock-test", 20ms).held());
}

// A listing is whole and in byte order however often the same descriptor is listed: the stream
// reads through a copy that shares the descriptor's position.
TEST(DirectoryNamesTest, WholeSortedAndRepeatable) {
    test::TempDir tmp("names");
    ASSERT_TRUE(tmp.made());
    const std::string dir = tmp.str();
    for (const char* name : {"b.yaml", "a.json", "B", ".hidden"}) {
        UniqueFd file(::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
    }
    auto opened = openDirectory(dir);
    ASSERT_TRUE(opened.ok());
    const std::vector<std::string> expected{".hidden", "B", "a.json", "b.yaml"};
    for (int round = 0; round < 2; ++round) {
        auto names = directoryNames(opened->get(), dir);
        ASSERT_TRUE(names.ok()) << names.error().message;
        EXPECT_EQ(*names, expected) << "listing " << round;
    }
    EXPECT_FALSE(removeTreeAt(AT_FDCWD, dir, dir));
}
