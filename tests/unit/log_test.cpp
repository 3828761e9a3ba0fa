/*
 * Checks how log lines are laid out, how messages are formatted or joined, and how writers behave
 * on a real file. The pure formatting functions are compared with exact texts. The other tests
 * open a file in a temporary directory, hand its descriptor to the logger and read the file back
 * by path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "runtime/log.hpp"

using namespace korvane;

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/korvane-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/korvane.log";
        // O_APPEND puts each write at the current end of the file, so writers that share the
        // descriptor don't overwrite one another.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        std::system(("rm -rf " + dir_).c_str());
    }
    // Opens the file by its path, independent of fd_, so it stops finding the log once a test
    // renames it.
    std::string content() const { return readWholeFile(path_).value(); }

    std::string dir_, path_;
    int fd_ = -1;
};

}  // namespace

TEST(LogLine, LayoutIsExact) {
    // The line shows local time, so the zone is fixed before the expected text can be exact.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-05 07:08:09 UTC
    EXPECT_EQ(formatLogLine("[INFO] ", 1709622489, "/src/runtime/main.cpp", 42, "message"),
              "[INFO] 2024/03/05 07:08:09 main.cpp:42: message\n");
    // A message that already ends in a line break gets no second one; the cases below show that
    // inner breaks stay and that an empty message still ends its line.
    EXPECT_EQ(formatLogLine("[ERROR] ", 1709622489, "x.cpp", 7, "ends\n"),
              "[ERROR] 2024/03/05 07:08:09 x.cpp:7: ends\n");
    EXPECT_EQ(formatLogLine("[WARNING] ", 1709622489, "x.cpp", 7, "two\nlines"),
              "[WARNING] 2024/03/05 07:08:09 x.cpp:7: two\nlines\n");
    EXPECT_EQ(formatLogLine("[INFO] ", 1709622489, "x.cpp", 7, ""), "[INFO] 2024/03/05 07:08:09 x.cpp:7: \n");
}

TEST(LogMessage, FormatAndJoin) {
    Error err{"boom"};
    EXPECT_EQ(formatMessage("Unmarshal Error: %v\n", {err}), "Unmarshal Error: boom\n");
    EXPECT_EQ(formatMessage("Topic: %s", {"/korvane/a"}), "Topic: /korvane/a");
    EXPECT_EQ(formatMessage("100%% %s", {"x"}), "100% x");
    // Untrusted text is a value, never a format.
    EXPECT_EQ(formatMessage("Get command message: %s\n", {"%s %v %%"}), "Get command message: %s %v %%\n");
    // A verb without an argument leaves a visible mark, in the style of Go's fmt, and the rest of
    // the text still follows.
    EXPECT_EQ(formatMessage("a %s b", {}), "a %!s(MISSING) b");
    EXPECT_EQ(joinMessage({err}), "boom\n");
    EXPECT_EQ(joinMessage({"a", "b"}), "a b\n");
    // A part ending in a blank still gets the separating blank.
    EXPECT_EQ(joinMessage({"Get pid error: ", "x"}), "Get pid error:  x\n");
}

TEST_F(LogFile, CallSiteLocationAndPrefixes) {
    LogWriter writer(fd_, "[INFO] ");
    LogHandle info(&writer);
    // The expected numbers depend on the layout: Printf must stay on the very next line and
    // Println on the one after. Even a comment between them would break the test.
    int line = __LINE__ + 1;
    info.Printf("hello %s", "world");
    info.Println("joined", Error{"err"});
    std::string text = content();
    EXPECT_NE(text.find(" log_test.cpp:" + std::to_string(line) + ": hello world\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" log_test.cpp:" + std::to_string(line + 1) + ": joined err\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[INFO] ", 0), 0u);
}

TEST_F(LogFile, ConcurrentLinesStayWhole) {
    Logger set = initError(fd_);
    std::vector<std::thread> threads;
    // Long lines make it likely that a line written in several pieces would be mixed with another
    // thread's.
    const std::string payload(3000, 'x');
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&set, &payload, t] {
            // Odd threads use Info and even ones Error, so two prefixes compete for the same file.
            for (int i = 0; i < 50; ++i) (t % 2 ? set.Info : set.Error).Printf("%s", payload);
        });
    for (auto& th : threads) th.join();
    std::string text = content();
    size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string_view one(text.data() + pos, end - pos);
        EXPECT_TRUE(one.starts_with("[INFO] ") || one.starts_with("[ERROR] "));
        EXPECT_TRUE(one.ends_with(": " + payload));
        pos = end + 1;
        ++lines;
    }
    // 8 threads of 50 lines each make 400, so a lost line shows as well as a torn one.
    EXPECT_EQ(lines, 400u);
}

TEST_F(LogFile, KeepsWritingToTheFileItOpened) {
    LogWriter writer(fd_, "[INFO] ");
    LogHandle info(&writer);
    info.Printf("before");
    // The writer holds a descriptor, not a path, so later lines follow the renamed file, and no
    // new file appears under the old name.
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".old").c_str()), 0);
    info.Printf("after");
    std::string text = readWholeFile(path_ + ".old").value();
    EXPECT_NE(text.find("after"), std::string::npos);
    EXPECT_FALSE(readWholeFile(path_).ok());
}
