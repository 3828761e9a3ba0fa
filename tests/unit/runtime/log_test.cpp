#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "runtime/log.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.made());
        path_ = dir_ + "/korvane.log";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
    }
    std::string content() const { return readWholeFile(path_).value(); }

    test::TempDir tmp_{"log"};
    const std::string dir_ = tmp_.str();
    std::string path_;
    int fd_ = -1;
};

}  // namespace

TEST(LogLine, LayoutIsExact) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-05 07:08:09 UTC
    EXPECT_EQ(formatLogLine("[INFO] ", 1709622489, "/src/runtime/main.cpp", 42, "message"),
              "[INFO] 2024/03/05 07:08:09 main.cpp:42: message\n");
    EXPECT_EQ(formatLogLine("[ERROR] ", 1709622489, "x.cpp", 7, "ends\n"),
              "[ERROR] 2024/03/05 07:08:09 x.cpp:7: ends\n");
    EXPECT_EQ(formatLogLine("[WARNING] ", 1709622489, "x.cpp", 7, "two\nlines"),
              "[WARNING] 2024/03/05 07:08:09 x.cpp:7: two\n\tlines\n");
    EXPECT_EQ(formatLogLine("[INFO] ", 1709622489, "x.cpp", 7, ""), "[INFO] 2024/03/05 07:08:09 x.cpp:7: \n");
}

// Outside text inside a message can neither start a line of its own nor reach a terminal.
TEST(LogLine, OutsideTextNeitherStartsALineNorCarriesControls) {
    struct Case {
        std::string message, written;
    };
    const Case cases[] = {
        // A forged line stays inside the line that carries it.
        {"Finish: x\n[ERROR] 2099/01/01 00:00:00 main.cpp:1: forged",
         "Finish: x\n\t[ERROR] 2099/01/01 00:00:00 main.cpp:1: forged\n"},
        // An install script's output: each of its lines indented; only the final line feed ends the line.
        {"Fail deploy:  exit status 7\nabout to fail\nno such package\n",
         "Fail deploy:  exit status 7\n\tabout to fail\n\tno such package\n"},
        {"a\n\n", "a\n\t\n"},
        {"\n", "\n"},
        // Terminal controls, a carriage return, DEL and the C1 controls in UTF-8 (U+009B is CSI).
        {"x\x1b[2J\ry\x7f\x01", "x\\x1b[2J\\x0dy\\x7f\\x01\n"},
        {"\xc2\x9b""31m \xc2\x80 \xc2\xa0", "\\xc2\\x9b""31m \\xc2\\x80 \xc2\xa0\n"},
        // Ill-formed UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate.
        {"\x80 \xe4\xb8 \xc0\xaf \xed\xa0\x80 \xff", "\\x80 \\xe4\\xb8 \\xc0\\xaf \\xed\\xa0\\x80 \\xff\n"},
        // Tabs, well-formed UTF-8 and the agent's own texts stay as they are, a backslash too.
        {"Ger\xc3\xa4t\t\xe8\xa8\xad\xe5\x82\x99 \xf0\x9f\x93\xa6 C:\\x1b %s",
         "Ger\xc3\xa4t\t\xe8\xa8\xad\xe5\x82\x99 \xf0\x9f\x93\xa6 C:\\x1b %s\n"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string line = formatLogLine("[INFO] ", 0, "x.cpp", 7, cases[i].message);
        const std::string prefix = formatLogLine("[INFO] ", 0, "x.cpp", 7, "");
        EXPECT_EQ(line.substr(prefix.size() - 1), cases[i].written) << i;
    }
}

TEST(LogMessage, FormatAndJoin) {
    Error err{"boom"};
    EXPECT_EQ(formatMessage("Unmarshal Error: %v\n", {err}), "Unmarshal Error: boom\n");
    EXPECT_EQ(formatMessage("Topic: %s", {"/korvane/a"}), "Topic: /korvane/a");
    EXPECT_EQ(formatMessage("100%% %s", {"x"}), "100% x");
    // Untrusted text is a value, never a format.
    EXPECT_EQ(formatMessage("Get command message: %s\n", {"%s %v %%"}), "Get command message: %s %v %%\n");
    EXPECT_EQ(formatMessage("a %s b", {}), "a %!s(MISSING) b");
    EXPECT_EQ(joinMessage({err}), "boom\n");
    EXPECT_EQ(joinMessage({"a", "b"}), "a b\n");
    // A part ending in a blank still gets the separating blank.
    EXPECT_EQ(joinMessage({"Get pid error: ", "x"}), "Get pid error:  x\n");
}

TEST_F(LogFile, CallSiteLocationAndPrefixes) {
    LogWriter writer(fd_, "[INFO] ");
    LogHandle info(&writer);
    int line = __LINE__ + 1;
    info.Printf("hello %s", "world");
    info.Println("joined", Error{"err"});
    std::string text = content();
    EXPECT_NE(text.find(" log_test.cpp:" + std::to_string(line) + ": hello world\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" log_test.cpp:" + std::to_string(line + 1) + ": joined err\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[INFO] ", 0), 0u);
}

TEST_F(LogFile, ConcurrentLinesAreEachWrittenOnceAndWhole) {
    Logger set = initError(fd_);
    constexpr int kThreads = 16, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&set, t] {
            // Lines of different lengths, so that a line cut or spliced into another shows.
            const std::string filler(static_cast<size_t>(50 + 300 * t), 'x');
            for (int i = 0; i < kLines; ++i)
                (t % 2 ? set.Info : set.Error).Printf("%s %s", std::to_string(t) + "-" + std::to_string(i), filler);
        });
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    std::string text = content();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string_view one(text.data() + pos, end - pos);
        pos = end + 1;
        ASSERT_TRUE(one.starts_with("[INFO] ") || one.starts_with("[ERROR] ")) << one.substr(0, 80);
        std::string_view message = one.substr(one.find(": ") + 2);
        std::string id(message.substr(0, message.find(' ')));
        const int t = std::stoi(id);
        EXPECT_EQ(message, id + " " + std::string(static_cast<size_t>(50 + 300 * t), 'x'));
        EXPECT_TRUE(seen.insert(id).second) << id << " twice";
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST_F(LogFile, KeepsWritingToTheFileItOpened) {
    LogWriter writer(fd_, "[INFO] ");
    LogHandle info(&writer);
    info.Printf("before");
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".old").c_str()), 0);
    info.Printf("after");
    std::string text = readWholeFile(path_ + ".old").value();
    EXPECT_NE(text.find("after"), std::string::npos);
    EXPECT_FALSE(readWholeFile(path_).ok());
}

namespace {

// A small tmpfs of the test's own, which the test fills. Mounting needs root; elsewhere the
// test is skipped.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.made());
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << errnoText(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // Writes to a file of its own until the file system has no page left.
    void fill(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'f');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    test::TempDir tmp_{"log-full"};
    const std::string dir_ = tmp_.str();
    bool mounted_ = false;
};

}  // namespace

// The storage fills up in the middle of a line: what was written of it is taken back, and the
// next line, once there is room again, starts a line of its own.
TEST_F(FullDisk, ALineCutShortIsTakenBackAndTheNextStartsItsOwn) {
    const std::string log = dir_ + "/korvane.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    LogWriter writer(fd, "[INFO] ");
    LogHandle info(&writer);
    info.Printf("before");  // short: the log's page has room for the start of the next line
    fill(dir_ + "/filler");
    info.Printf("cut %s", std::string(10000, 'x'));
    EXPECT_TRUE(readWholeFile(log).value().ends_with(": before\n")) << readWholeFile(log).value().size();
    ASSERT_EQ(::unlink((dir_ + "/filler").c_str()), 0);
    info.Printf("after");
    ::close(fd);

    const std::string text = readWholeFile(log).value();
    const size_t second = text.find('\n') + 1;
    EXPECT_TRUE(text.starts_with("[INFO] ")) << text.substr(0, 80);
    EXPECT_TRUE(text.substr(0, second).ends_with(": before\n")) << text.substr(0, 80);
    EXPECT_TRUE(text.substr(second).starts_with("[INFO] ")) << text.substr(second, 80);
    EXPECT_TRUE(text.substr(second).ends_with(": after\n")) << text.substr(second, 80);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

namespace {

// A pipe in packet mode: each write is read back as one packet, so the reads count the writes.
// It holds a single page, which a first packet fills: the next write blocks until it is read.
struct PacketPipe {
    PacketPipe() {
        EXPECT_EQ(::pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~PacketPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Reads every packet until the write end is closed.
    std::vector<std::string> readAll() {
        std::vector<std::string> packets;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) packets.emplace_back(buffer, static_cast<size_t>(n));
        return packets;
    }
    void closeWriteEnd() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// The messages of the whole "[INFO] " lines in text; an empty message for anything else.
std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> messages;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        messages.push_back(line.starts_with("[INFO] ") ? line.substr(line.find(": ") + 2) : "");
        pos = end + 1;
    }
    return messages;
}

bool awaitLinesWaiting(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logLinesWaiting() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(LogGroupCommit, LinesWaitingBehindOneWriteGoOutTogetherInOneWrite) {
    PacketPipe pipe;
    ASSERT_EQ(::write(pipe.fds[1], "F", 1), 1);  // the pipe is full: the first writer blocks
    LogWriter writer(pipe.fds[1], "[INFO] ");
    LogHandle info(&writer);

    // The first line's writer blocks on the full pipe; the other forty wait behind it.
    constexpr size_t kLines = 41;
    std::atomic<size_t> returned{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kLines; ++i)
        threads.emplace_back([&, i] {
            info.Printf("line %s", std::to_string(i));
            ++returned;
        });
    EXPECT_TRUE(awaitLinesWaiting(kLines - 1)) << logLinesWaiting();
    EXPECT_EQ(returned.load(), 0u);  // no call returns before its line is written

    std::vector<std::string> packets;
    std::thread reader([&] { packets = pipe.readAll(); });
    for (auto& th : threads) th.join();
    pipe.closeWriteEnd();
    reader.join();
    EXPECT_EQ(returned.load(), kLines);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], "F");
    // Then one write with the first line, and one with all forty that waited, each line whole.
    std::vector<std::string> first = messagesOf(packets[1]), rest = messagesOf(packets[2]);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(rest.size(), kLines - 1);
    std::set<std::string> all(rest.begin(), rest.end());
    all.insert(first.begin(), first.end());
    EXPECT_EQ(all.size(), kLines);
    for (size_t i = 0; i < kLines; ++i) EXPECT_TRUE(all.count("line " + std::to_string(i))) << i;
}

namespace {

// Closes a log file, opens another under the same descriptor number and logs again: the exit
// status of a child process, since the close holds for the rest of the process.
int logAfterTheClose() {
    char tmpl[] = "/tmp/korvane-log-XXXXXX";
    if (!::mkdtemp(tmpl)) return 3;
    const std::string dir = tmpl;
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    int fd = ::open((dir + "/first.log").c_str(), flags, 0644);
    LogWriter writer(fd, "[INFO] ");
    LogHandle info(&writer);
    info.Printf("before");
    closeLogFile(fd);
    int reused = ::open((dir + "/other.log").c_str(), flags, 0644);  // the lowest free number
    info.Printf("after");
    auto first = readWholeFile(dir + "/first.log");
    auto other = readWholeFile(dir + "/other.log");
    std::system(("rm -rf " + dir).c_str());
    if (reused != fd) return 4;
    return first.ok() && first->ends_with(": before\n") && other.ok() && other->empty() ? 0 : 1;
}

}  // namespace

TEST(LogGroupCommit, LinesAfterTheCloseAreDroppedEvenWhenTheDescriptorIsReused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(logAfterTheClose()), ::testing::ExitedWithCode(0), "");
}
