// The worker's frames and records, and the agent's side of running it, against the real worker
// program (KORVANE_WORKER, which the test runner sets).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/paths.hpp"
#include "worker/client/archive.hpp"
#include "worker/client/worker_run.hpp"

namespace korvane {
namespace {

struct Pipe {
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = UniqueFd(ends[0]);
        write = UniqueFd(ends[1]);
    }
    UniqueFd read;
    UniqueFd write;
};

// Changes the worker settings for one scope and puts them back.
class ChangedWorkerSettings {
public:
    template <class Change>
    explicit ChangedWorkerSettings(Change change) : kept_(workerSettings()) {
        WorkerSettings changed = kept_;
        change(changed);
        setWorkerSettings(changed);
    }
    ~ChangedWorkerSettings() { setWorkerSettings(kept_); }
    ChangedWorkerSettings(const ChangedWorkerSettings&) = delete;
    ChangedWorkerSettings& operator=(const ChangedWorkerSettings&) = delete;

private:
    WorkerSettings kept_;
};

TEST(WorkerFields, EveryByteAndRepeatedNamesSurviveTheRoundTrip) {
    const std::string binary("\0\x01\xff\x80 \"\\\n", 9);
    WorkerFields sent;
    sent.add("header", "A: 1");
    sent.add("body", binary);
    sent.add("header", "B: 2");
    sent.add("size", -1);
    sent.add("empty", "");
    auto got = WorkerFields::decode(sent.encoded());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text("body"), binary);
    EXPECT_EQ(got->all("header"), (std::vector<std::string>{"A: 1", "B: 2"}));
    EXPECT_EQ(got->number("size"), -1);
    EXPECT_TRUE(got->has("empty"));
    EXPECT_FALSE(got->has("missing"));
    EXPECT_EQ(got->number("missing"), 0);
    EXPECT_EQ(got->number("header"), 0);  // not a number

    // Every cut of the record is refused, none read past its end.
    for (size_t size = 1; size < sent.encoded().size(); ++size) {
        auto cut = WorkerFields::decode(std::string_view(sent.encoded()).substr(0, size));
        if (cut) continue;  // a cut that falls between two fields is a shorter record
        EXPECT_EQ(cut.error().message, "record cut short");
    }
}

TEST(WorkerFrames, FramesArriveWholeAndOversizedOnesAreRefusedUnread) {
    Pipe pipe;
    ASSERT_FALSE(writeFrame(pipe.write.get(), FrameType::Data, std::string(1000, 'x')));
    ASSERT_FALSE(writeFrame(pipe.write.get(), FrameType::End, ""));
    auto data = readFrame(pipe.read.get());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type, FrameType::Data);
    EXPECT_EQ(data->payload, std::string(1000, 'x'));
    auto end = readFrame(pipe.read.get());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, FrameType::End);

    EXPECT_TRUE(writeFrame(pipe.write.get(), FrameType::Data, std::string(kWorkerMaxFrameBytes + 1, 'x')));
    const char head[] = {'D', 0x7f, 0x00, 0x00, 0x00};
    ASSERT_EQ(::write(pipe.write.get(), head, sizeof head), 5);
    auto oversized = readFrame(pipe.read.get());
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().message, "frame of 2130706432 bytes, over the bound of 1048576");

    ASSERT_EQ(::write(pipe.write.get(), "D\0\0\0\x05" "ab", 7), 7);
    pipe.write.reset();
    auto cut = readFrame(pipe.read.get());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "frame cut short");
}

TEST(WorkerRun, FailuresOfTheWorkerItselfAreNamed) {
    // An operation the worker does not know: it says so on standard error and exits with 64.
    auto unknown = WorkerRun::start("nonsense", {}, false);
    ASSERT_TRUE(unknown) << unknown.error().message;
    auto none = unknown->next();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->type, FrameType::EndOfStream);
    auto usage = unknown->finish();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->message, "worker: exit status 64");
    EXPECT_EQ(unknown->finish(), std::nullopt);  // reaped once

    auto killed = WorkerRun::start("unpack", {}, false);
    ASSERT_TRUE(killed);
    killed->kill();
    auto ended = killed->finish();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->message, "worker: signal: killed");

    ChangedWorkerSettings missing([](WorkerSettings& s) { s.path = "/nonexistent/korvane-worker"; });
    auto notStarted = WorkerRun::start("unpack", {}, false);
    ASSERT_FALSE(notStarted);
    EXPECT_EQ(notStarted.error().message, "worker: fork/exec /nonexistent/korvane-worker: no such file or directory");
}

TEST(WorkerRun, AWorkerThatIsGoneIsAnErrorToWriteToNotTheEndOfTheAgent) {
    ChangedWorkerSettings gone([](WorkerSettings& s) { s.path = "/bin/true"; });
    auto run = WorkerRun::start("unpack", {}, false);
    ASSERT_TRUE(run);
    auto end = run->next();  // its standard output closes as it exits
    ASSERT_TRUE(end);
    ASSERT_EQ(end->type, FrameType::EndOfStream);
    siginfo_t exited{};  // gone, and so its end of the socket, but not yet waited for
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run->pid()), &exited, WEXITED | WNOWAIT), 0);
    // This process does not ignore SIGPIPE: the write must fail, not end it.
    auto sent = run->send(FrameType::Request, std::string(200000, 'x'));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->message, "worker: write: broken pipe");
    EXPECT_EQ(run->finish(), std::nullopt);
}

TEST(WorkerRun, WorkersPastTheBoundWaitForAFreePlaceThenGiveUp) {
    std::optional<ChangedWorkerSettings> bounded;
    bounded.emplace([](WorkerSettings& s) {
        s.maxRunning = 1;
        s.workerPatience = std::chrono::seconds(1);
    });
    auto first = WorkerRun::start("unpack", {}, false);
    ASSERT_TRUE(first);
    auto second = WorkerRun::start("unpack", {}, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "worker: all 1 workers busy for 1 s");
    bounded.reset();
    // The place the first gives back, from another thread, serves the next command.
    ChangedWorkerSettings patient([](WorkerSettings& s) { s.maxRunning = 1; });
    std::thread finisher([&first] {
        first->kill();
        (void)first->finish();
    });
    auto third = WorkerRun::start("unpack", {}, false);
    finisher.join();
    ASSERT_TRUE(third) << third.error().message;
    third->kill();
    EXPECT_EQ(third->finish()->message, "worker: signal: killed");
}

TEST(WorkerRun, AWorkerThatStopsWithoutAResultFailsItsUnpack) {
    UniqueFd archive(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ChangedWorkerSettings failing([](WorkerSettings& s) { s.path = "/bin/false"; });  // exit status 1, no frame
    MaybeError result = unpackArchive(archive.get(), "app.tar.gz", dir.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, ErrorKind::WorkerFailed);
    EXPECT_EQ(result->message, "worker: exit status 1");
}

}  // namespace
}  // namespace korvane
