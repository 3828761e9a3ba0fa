// The process runner and the shell and systemd families, against real programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "control/shell.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Folds "no error" into an empty string so a case table can hold the expected text alone. An error
// with an empty message would look the same here, so tests that care also check the started flag
// or the status.
std::string errorText(const MaybeError& error) { return error ? error->message : ""; }

// The stream is a temporary, so the file is flushed and closed before the chmod; a script still
// open for writing could not be executed. The chmod sets the exact mode, which the umask would
// otherwise trim. A failed ASSERT leaves only this helper, not the calling test.
void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as empty rather than failing, which the core dump test uses
// as a reason to skip.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets PATH for one test. Only while no other thread runs: the environment is not
// safe to change under a concurrent reader.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        // The value is copied because setenv may invalidate the pointer getenv returned. An unset
        // PATH leaves saved_ empty, which the destructor tells apart from a PATH set to the empty
        // string.
        if (const char* old = std::getenv("PATH")) saved_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (saved_) ::setenv("PATH", saved_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_;
};

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string and
        // holds the real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "korvane-process-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Symbolic links are resolved here because a test compares this path with the output of
        // pwd -P, which prints the physical directory.
        dir_ = fs::canonical(pattern);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

ProcessResult runShell(const std::string& line, StderrMode mode = StderrMode::Discard) {
    return runProcess({{"sh", "-c", line}, mode, {}});
}

// One program run with its expected output and error text; an empty error means the run succeeded.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> argv;
    StderrMode mode;
    std::string output;
    std::string error;
};

// Once a process has started, a non-zero status or a fatal signal lands in error while the output
// written so far is kept.
TEST_F(ProcessTest, OutcomesOfStartedProcesses) {
    using namespace std::string_literals;
    // The binary row needs the s suffix: as a plain literal the expected text would end at its NUL
    // and compare as just "a". The program itself gets octal escapes, since an argument cannot
    // carry a NUL.
    const OutcomeCase cases[] = {
        {"exit 0 keeps the final newline", {"sh", "-c", "echo hello"}, StderrMode::Discard,
         "hello\n", ""},
        {"exit 3 keeps what was written", {"sh", "-c", "printf 'part\\n'; exit 3"},
         StderrMode::Discard, "part\n", "exit status 3"},
        {"status above 127", {"sh", "-c", "exit 255"}, StderrMode::Discard, "", "exit status 255"},
        {"standard error discarded", {"sh", "-c", "echo oops >&2; exit 1"}, StderrMode::Discard,
         "", "exit status 1"},
        {"standard error merged in order", {"sh", "-c", "echo one; echo two >&2; echo three"},
         StderrMode::Merge, "one\ntwo\nthree\n", ""},
        {"killed", {"sh", "-c", "echo before; kill -KILL $$"}, StderrMode::Discard, "before\n",
         "signal: killed"},
        {"terminated", {"sh", "-c", "kill -TERM $$"}, StderrMode::Discard, "", "signal: terminated"},
        {"binary output kept", {"printf", "a\\000b\\377\\r\\n"}, StderrMode::Discard,
         "a\0b\xff\r\n"s, ""},
        {"standard input is the null device", {"cat"}, StderrMode::Discard, "", ""},
        {"arguments reach the program unchanged", {"printf", "%s|", "a b", "$HOME", "*", ""},
         StderrMode::Discard, "a b|$HOME|*||", ""},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = runProcess({c.argv, c.mode, {}});
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(errorText(result.error), c.error);
    }
}

// The error text has two shapes: "exec:" when no program could be chosen, and "fork/exec" with the
// path when the chosen one could not be started. A missing working directory is reported under the
// program's path, not the directory's.
TEST_F(ProcessTest, StartFailuresGiveTheReasonAndNoOutput) {
    writeFile(dir_ / "plain", "#!/bin/sh\necho never\n", 0644);
    writeFile(dir_ / "badinterp", "#!/nonexistent/interpreter\n", 0755);
    const std::string plain = (dir_ / "plain").string();
    const std::string badInterp = (dir_ / "badinterp").string();
    // The NUL case names sh without a path but its error carries the resolved one, so the expected
    // text is built from the same lookup.
    const std::string shPath = *lookPath("sh");
    // In the NUL row the length 8 is given explicitly: six characters of "echo a", the NUL and the
    // "b". Without it the string would stop at the NUL and the command would be a valid one.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string workingDirectory;
        std::string error;
    } cases[] = {
        {"not on PATH", {"korvane-no-such-program", "x"}, "",
         "exec: \"korvane-no-such-program\": executable file not found in $PATH"},
        {"missing path", {"/nonexistent/prog"}, "",
         "fork/exec /nonexistent/prog: no such file or directory"},
        {"not executable", {plain}, "", "fork/exec " + plain + ": permission denied"},
        {"a directory", {dir_.string()}, "", "fork/exec " + dir_.string() + ": permission denied"},
        {"missing interpreter", {badInterp}, "",
         "fork/exec " + badInterp + ": no such file or directory"},
        {"missing working directory", {"/bin/true"}, "/nonexistent/dir",
         "fork/exec /bin/true: no such file or directory"},
        {"empty argument vector", {}, "", "exec: no command"},
        {"NUL inside an argument", {"sh", "-c", std::string("echo a\0b", 8)}, "",
         "fork/exec " + shPath + ": invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With Merge, anything a child printed on standard error would also break the empty-output
        // check.
        ProcessResult result = runProcess({c.argv, StderrMode::Merge, c.workingDirectory});
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(errorText(result.error), c.error);
    }
}

// Whether the kernel writes a core depends on the machine, so the expected text is chosen from
// what is found in the directory afterwards.
TEST_F(ProcessTest, CoreDumpIsNamedWhenOneWasWritten) {
    // Only a plain file pattern lets the test see for itself whether a core was written.
    std::string pattern = readFile("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        GTEST_SKIP() << "core_pattern is not a file in the working directory: " << pattern;
    // The child runs in the temporary directory so that a relative core_pattern puts the file
    // there, where TearDown removes it. If the limit cannot be raised, the shell goes on and the
    // signal is expected without the suffix.
    ProcessResult result = runProcess(
        {{"sh", "-c", "ulimit -c unlimited 2>/dev/null; kill -SEGV $$"}, StderrMode::Discard,
         dir_.string()});
    bool coreWritten = false;
    for (const auto& entry : fs::directory_iterator(dir_))
        coreWritten = coreWritten || entry.path().filename().string().rfind("core", 0) == 0;
    EXPECT_EQ(errorText(result.error), coreWritten ? "signal: segmentation fault (core dumped)"
                                                   : "signal: segmentation fault");
}

// The content is far larger than a pipe's usual capacity, so the child blocks unless its output is
// read while it still runs; waiting for the exit first would hang.
TEST_F(ProcessTest, LargeBinaryOutputArrivesWhole) {
    // The odd 17 bytes keep the size, 3145745, from being a multiple of a usual buffer size, so
    // the last read is a short one.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    unsigned state = 12345;
    for (char& c : content) {
        // Unsigned arithmetic wraps by definition, so the fixed seed gives the same bytes on each
        // run. The byte is taken from bit 16 upwards because the low bits of such a generator
        // repeat after short periods.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    writeFile(dir_ / "blob", content);
    ProcessResult result = runProcess({{"cat", (dir_ / "blob").string()}, StderrMode::Discard, {}});
    EXPECT_EQ(errorText(result.error), "");
    // Compared inside EXPECT_TRUE so that a mismatch prints a size instead of megabytes of binary
    // data.
    EXPECT_TRUE(result.output == content) << "got " << result.output.size() << " bytes";
}

// ls holds one descriptor of its own for the directory it lists: the lowest free one. A
// leaked descriptor would show as itself and push that one up.
const char* const onlyStandardDescriptors = "0\n1\n2\n3\n";

TEST_F(ProcessTest, ChildInheritsNoDescriptorOfTheAgent) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // A lower number would mean that a standard descriptor was closed in the test itself, and the
    // expected listing would no longer hold.
    ASSERT_GE(leaky, 3);
    // dup2 gives the copy no close-on-exec flag, so 200 would survive an exec just as the low one
    // does. Together they cover a number next to the standard ones and one far above.
    int high = ::dup2(leaky, 200);
    ASSERT_EQ(high, 200);
    ProcessResult result =
        runProcess({{"/bin/ls", "-1", "/proc/self/fd"}, StderrMode::Discard, {}});
    ::close(high);
    ::close(leaky);
    EXPECT_EQ(errorText(result.error), "");
    EXPECT_EQ(result.output, onlyStandardDescriptors);
}

// A blocked mask and ignored signals both survive an exec, so the child starts clean only if the
// runner resets them. The test sets one of each in the parent and reads back what the child got.
TEST_F(ProcessTest, ChildGetsEmptySignalMaskAndDefaultDispositions) {
    sigset_t blockInt;
    sigset_t previousMask;
    sigemptyset(&blockInt);
    sigaddset(&blockInt, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blockInt, &previousMask), 0);
    struct sigaction ignore {};
    struct sigaction previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);

    // The old mask and the old SIGPIPE handling are put back before the result is checked, so a
    // failed ASSERT cannot leave them changed for later tests.
    ProcessResult result =
        runProcess({{"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, StderrMode::Merge, {}});

    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_EQ(errorText(result.error), "");
    // The kernel prints each set in hexadecimal with signal n at bit n-1: an inherited SIGINT (2)
    // would show as 2 and SIGPIPE (13) as 1000. A blank in the sscanf format matches any white
    // space, including the tab and the line break.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << result.output;
    EXPECT_EQ(blocked, 0u) << result.output;
    // The C library's own posix_spawn leaves its two reserved signals (32 and 33, below
    // SIGRTMIN) ignored; every signal a program can use must be at its default.
    const unsigned long long libcReserved = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
    // The reserved pair is bits 31 and 32, together 0x180000000; any other bit left over is an
    // ignored signal that reached the child.
    EXPECT_EQ(ignored & ~libcReserved, 0u) << result.output;
}

// The shell exits right after "early", but the background subshell still holds the pipe's write
// end. Seeing "late" shows that the runner reads to the end of the stream and does not stop at the
// child's exit.
TEST_F(ProcessTest, WaitsForABackgroundHolderOfStandardOutput) {
    ProcessResult result = runShell("(sleep 0.3; echo late) & echo early");
    EXPECT_EQ(errorText(result.error), "");
    EXPECT_EQ(result.output, "early\nlate\n");
}

TEST_F(ProcessTest, RunsInTheWorkingDirectory) {
    ProcessResult result = runProcess({{"pwd", "-P"}, StderrMode::Discard, dir_.string()});
    EXPECT_EQ(errorText(result.error), "");
    EXPECT_EQ(result.output, dir_.string() + "\n");

    writeFile(dir_ / "here", "#!/bin/sh\necho relative to the child\n", 0755);
    // A program path with a slash is resolved after the move to the working directory, so ./here
    // is the file in dir_ and not one beside the test.
    result = runProcess({{"./here"}, StderrMode::Discard, dir_.string()});
    EXPECT_EQ(result.output, "relative to the child\n");
}

// The directory named tool in c and the non-executable file in a have to be passed over, wherever
// they stand in the search path. A name with a slash skips the search and comes back unchanged,
// even if nothing exists there.
TEST_F(ProcessTest, LookPathTakesTheFirstExecutableRegularFile) {
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    fs::create_directories(dir_ / "c" / "tool");
    writeFile(dir_ / "a" / "tool", "#!/bin/sh\n", 0644);
    writeFile(dir_ / "b" / "tool", "#!/bin/sh\n", 0755);
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(),
                      c = (dir_ / "c").string();
    const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
    const struct {
        std::string path;
        std::string name;
        std::string expected;
    } cases[] = {
        {c + ":" + a + ":" + b, "tool", b + "/tool"},
        {"/nonexistent:" + b + ":" + a, "tool", b + "/tool"},
        {c + ":" + a, "tool", notFound},
        {"", "tool", notFound},
        {b, "", "exec: \"\": executable file not found in $PATH"},
        {b, "./tool", "./tool"},
        {b, "/nonexistent/tool", "/nonexistent/tool"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("PATH=" + row.path + " name=" + row.name);
        // Lives for one row only, so the old PATH is back before the next row sets its own.
        ScopedPath path(row.path);
        auto found = lookPath(row.name);
        EXPECT_EQ(found ? *found : found.error().message, row.expected);
    }
}

// An empty entry stands for the current directory, whether it comes from a trailing, a leading or
// a doubled colon.
TEST_F(ProcessTest, EmptyPathEntryIsTheAgentsDirectoryEvenWhenTheChildMoves) {
    fs::create_directories(dir_ / "elsewhere");
    writeFile(dir_ / "tool", "#!/bin/sh\necho found in the agent directory\n", 0755);
    const fs::path saved = fs::current_path();
    // The current directory belongs to the whole process. The loop uses EXPECT, not ASSERT, so a
    // failed check still reaches the line that restores it.
    fs::current_path(dir_);
    for (const char* searchPath : {"/nonexistent:", ":/nonexistent", "/nonexistent::/x"}) {
        SCOPED_TRACE(searchPath);
        ScopedPath path(searchPath);
        EXPECT_EQ(lookPath("tool").ok() ? *lookPath("tool") : "", "./tool");
        // There is no tool in elsewhere, so resolving "./tool" only after the child's change of
        // directory would fail to start it.
        ProcessResult result =
            runProcess({{"tool"}, StderrMode::Discard, (dir_ / "elsewhere").string()});
        EXPECT_EQ(result.output, "found in the agent directory\n") << errorText(result.error);
    }
    fs::current_path(saved);
}

TEST_F(ProcessTest, ManyThreadsRunProcessesAtOnce) {
    // The agent's command threads have small stacks; the runner must fit in one.
    constexpr int threadCount = 50;
    struct Job {
        int index = 0;
        ProcessResult result;
    };
    // Sized once before any thread starts: each thread keeps a pointer to its own element, which
    // growing the vector would invalidate.
    std::vector<Job> jobs(threadCount);
    std::vector<pthread_t> threads(threadCount);
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    // Captures nothing, so it converts to the plain function pointer that pthread_create takes.
    auto body = [](void* arg) -> void* {
        Job& job = *static_cast<Job*>(arg);
        // The word after the script becomes $0 and the index $1. The exec replaces the shell with
        // ls, so the listing shows the descriptors of the very process the runner started.
        job.result = runProcess(
            {{"sh", "-c", "echo $1; exec /bin/ls -1 /proc/self/fd", "sh", std::to_string(job.index)},
             StderrMode::Merge,
             {}});
        return nullptr;
    };
    for (int i = 0; i < threadCount; ++i) {
        jobs[i].index = i;
        ASSERT_EQ(::pthread_create(&threads[i], &attributes, body, &jobs[i]), 0);
    }
    // The joins make each result visible here and end all access to the jobs before they are read
    // without a lock.
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    // Each child sees only its own pipe: a pipe of another thread's child in it would show
    // as a descriptor here and would hold that other thread until this child ended.
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.index);
        EXPECT_EQ(errorText(job.result.error), "");
        // Job 7, for example, must give "7" followed by 0, 1, 2 and 3, one to a line.
        EXPECT_EQ(job.result.output, std::to_string(job.index) + "\n" + onlyStandardDescriptors);
    }
}

class ShellFamilyTest : public ProcessTest {};

// Success maps to status 200 and any failure to 400, whatever the exit status or signal. Output
// written before a failure is still returned as the value, while standard error is dropped.
TEST_F(ShellFamilyTest, ShellLineOutcomes) {
    const struct {
        std::string line;
        std::string message;
        std::string error;
        int status;
    } cases[] = {
        {"echo hello", "hello\n", "", 200},
        {"printf 'out\\n'; exit 3", "out\n", "exit status 3", 400},
        {"echo only-errors >&2; false", "", "exit status 1", 400},
        {"echo a | tr a b; X=c; echo $X; echo d > /dev/null", "b\nc\n", "", 200},
        {"kill -KILL $$", "", "signal: killed", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome<std::string> outcome = runShellLine(c.line);
        EXPECT_EQ(outcome.value, c.message);
        EXPECT_EQ(errorText(outcome.error), c.error);
        EXPECT_EQ(outcome.status, c.status);
    }
}

TEST_F(ShellFamilyTest, SystemctlGetsWordsAsArgumentsWithoutAShell) {
    writeFile(dir_ / "systemctl",
              "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done\n"
              "[ \"$1\" = fail ] && exit 5\nexit 0\n",
              0755);
    const std::string marker = (dir_ / "marker").string();
    // The temporary directory comes first so that the script is found before a systemctl of the
    // system.
    ScopedPath path(dir_.string() + ":/usr/bin:/bin");

    // Both strings are split at runs of blanks, tabs and line feeds, with no empty words from the
    // ends. A shell would have taken the semicolon as a separator and created the marker file.
    Outcome<std::string> outcome =
        runSystemctl("  show\t-p  MainPID ", "a.service; touch " + marker + "  b.service\n");
    EXPECT_EQ(outcome.value, "show\n-p\nMainPID\na.service;\ntouch\n" + marker + "\nb.service\n");
    EXPECT_EQ(errorText(outcome.error), "");
    EXPECT_EQ(outcome.status, 200);
    EXPECT_FALSE(fs::exists(marker));

    // The substitution arrives as literal text, and the output is kept beside the failure.
    outcome = runSystemctl("fail", "$(id)");
    EXPECT_EQ(outcome.value, "fail\n$(id)\n");
    EXPECT_EQ(errorText(outcome.error), "exit status 5");
    EXPECT_EQ(outcome.status, 400);
}

TEST_F(ShellFamilyTest, MissingSystemctlIsAStartFailure) {
    // The search path holds only the empty temporary directory, so a systemctl installed on the
    // machine cannot be found.
    ScopedPath path(dir_.string());
    Outcome<std::string> outcome = runSystemctl("start", "x.service");
    EXPECT_EQ(outcome.value, "");
    EXPECT_EQ(errorText(outcome.error),
              "exec: \"systemctl\": executable file not found in $PATH");
    EXPECT_EQ(outcome.status, 400);
}

}  // namespace
}  // namespace korvane
