// The process runner, against real programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "support/ci.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// No error and an error with an empty message both become "", so comparing with "" is how the
// tests below check for success.
std::string errorText(const MaybeError& error) { return error ? error->message : ""; }

// Each test gets its own directory that starts empty. The assertion in SetUp is fatal, so a test
// body does not run when the directory could not be made.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.made()); }

    test::TempDir tmp_{"process"};
    // Bound to a path inside tmp_, so it must stay declared after tmp_: members are initialised in
    // the order of declaration.
    const fs::path& dir_ = tmp_.path();
};

// The whole line is a single argument to sh -c, so the shell does the splitting, the expansion and
// the redirection. The last, empty field leaves the working directory unset.
ProcessResult runShell(const std::string& line, StderrMode mode = StderrMode::Discard) {
    return runProcess({{"sh", "-c", line}, mode, {}});
}

// A row names just the fields that differ from a silent success: the defaults stand for discarded
// standard error, no output and no error. Designated initialisers must follow the order of
// declaration here.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> argv;
    StderrMode mode = StderrMode::Discard;
    std::string output{};
    std::string error{};
};

// A program that ran counts as started however it ended. A bad exit status or a signal shows in
// the error alone, and the output written before it is kept.
TEST_F(ProcessTest, OutcomesOfStartedProcesses) {
    using namespace std::string_literals;
    // In the signal rows $$ is the shell itself, so the signal ends the direct child and not some
    // grandchild. The binary row needs the s suffix: a plain literal would be cut at its NUL and
    // expect just "a". The cat row ends at once because the null device gives end of file straight
    // away.
    const OutcomeCase cases[] = {
        {.name = "exit 0 keeps the final newline", .argv = {"sh", "-c", "echo hello"}, .output = "hello\n"},
        {.name = "exit 3 keeps what was written",
         .argv = {"sh", "-c", "printf 'part\\n'; exit 3"},
         .output = "part\n",
         .error = "exit status 3"},
        {.name = "status above 127", .argv = {"sh", "-c", "exit 255"}, .error = "exit status 255"},
        {.name = "standard error discarded", .argv = {"sh", "-c", "echo oops >&2; exit 1"}, .error = "exit status 1"},
        {.name = "standard error merged in order",
         .argv = {"sh", "-c", "echo one; echo two >&2; echo three"},
         .mode = StderrMode::Merge,
         .output = "one\ntwo\nthree\n"},
        {.name = "killed",
         .argv = {"sh", "-c", "echo before; kill -KILL $$"},
         .output = "before\n",
         .error = "signal: killed"},
        {.name = "terminated", .argv = {"sh", "-c", "kill -TERM $$"}, .error = "signal: terminated"},
        {.name = "binary output kept", .argv = {"printf", "a\\000b\\377\\r\\n"}, .output = "a\0b\xff\r\n"s},
        {.name = "standard input is the null device", .argv = {"cat"}},
        {.name = "arguments reach the program unchanged",
         .argv = {"printf", "%s|", "a b", "$HOME", "*", ""},
         .output = "a b|$HOME|*||"},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = runProcess({c.argv, c.mode, {}});
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(errorText(result.error), c.error);
    }
}

// The opposite of the test above: here no program ever ran, so started is false and the error says
// why. The message names the program even when the missing thing is its interpreter or its working
// directory.
TEST_F(ProcessTest, StartFailuresGiveTheReasonAndNoOutput) {
    // No execute bit for anyone, so the kernel refuses to run it even for root.
    writeFile(dir_ / "plain", "#!/bin/sh\necho never\n", 0644);
    // The script exists and is executable. The kernel still answers "no such file" because the
    // interpreter on its first line is missing.
    writeFile(dir_ / "badinterp", "#!/nonexistent/interpreter\n", 0755);
    const std::string plain = (dir_ / "plain").string();
    const std::string badInterp = (dir_ / "badinterp").string();
    // A bare name is resolved through PATH before the start, so the error of the NUL row shows
    // this full path and not "sh".
    const std::string shPath = *lookPath("sh");
    // The NUL row gives the length 8 so that the string holds the NUL and the b after it; without
    // a count it would end at "echo a". Argument strings end at a NUL when passed to exec, so the
    // runner has to refuse such an argument rather than run a shortened one.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string workingDirectory{};
        std::string error;
    } cases[] = {
        {.name = "not on PATH",
         .argv = {"korvane-no-such-program", "x"},
         .error = "exec: \"korvane-no-such-program\": executable file not found in $PATH"},
        {.name = "missing path",
         .argv = {"/nonexistent/prog"},
         .error = "fork/exec /nonexistent/prog: no such file or directory"},
        {.name = "not executable", .argv = {plain}, .error = "fork/exec " + plain + ": permission denied"},
        {.name = "a directory",
         .argv = {dir_.string()},
         .error = "fork/exec " + dir_.string() + ": permission denied"},
        {.name = "missing interpreter",
         .argv = {badInterp},
         .error = "fork/exec " + badInterp + ": no such file or directory"},
        {.name = "missing working directory",
         .argv = {"/bin/true"},
         .workingDirectory = "/nonexistent/dir",
         .error = "fork/exec /bin/true: no such file or directory"},
        {.name = "empty argument vector", .argv = {}, .error = "exec: no command"},
        {.name = "NUL inside an argument",
         .argv = {"sh", "-c", std::string("echo a\0b", 8)},
         .error = "fork/exec " + shPath + ": invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard error is merged so that a stray message from a child would land in the output
        // and break the check for an empty one.
        ProcessResult result = runProcess({c.argv, StderrMode::Merge, c.workingDirectory});
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(errorText(result.error), c.error);
    }
}

TEST_F(ProcessTest, CoreDumpIsNamedWhenOneWasWritten) {
    // Only a plain file pattern lets the test see for itself whether a core was written.
    std::string pattern = readFile("/proc/sys/kernel/core_pattern");
    // A pattern starting with | pipes the core to a program and one starting with / writes it to a
    // fixed place. In both cases dir_ would stay empty whether or not a core was made.
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        KORVANE_CANNOT_RUN_HERE("core_pattern is not a file in the working directory: " + pattern);
    // The child runs in dir_ so that a relative pattern puts the core there. Raising the limit may
    // be refused; the script then goes on and the plain message is expected.
    ProcessResult result = runProcess(
        {{"sh", "-c", "ulimit -c unlimited 2>/dev/null; kill -SEGV $$"}, StderrMode::Discard,
         dir_.string()});
    bool coreWritten = false;
    // rfind with position 0 matches only at the start of the name. The directory was empty before
    // the run, so a match comes from this child.
    for (const auto& entry : fs::directory_iterator(dir_))
        coreWritten = coreWritten || entry.path().filename().string().rfind("core", 0) == 0;
    EXPECT_EQ(errorText(result.error), coreWritten ? "signal: segmentation fault (core dumped)"
                                                   : "signal: segmentation fault");
}

// Output bounds for one test; the defaults come back after it.
class ScopedOutputBounds {
public:
    // The bounds are set globally and the destructor puts back the defaults, not the earlier
    // values. A nested object would therefore end the outer one's bounds too. Declare it before
    // the results of a test, so that those are destroyed first.
    ScopedOutputBounds(size_t maxBytes, size_t budgetBytes) { setOutputBounds({maxBytes, budgetBytes}); }
    ~ScopedOutputBounds() { setOutputBounds(OutputBounds{}); }
};

// The kept bytes of an output and the count its marker names (0 without a marker).
struct CutOutput {
    std::string kept;
    uint64_t leftOut = 0;
};

// Takes an output apart into its kept bytes and the count in the marker. The search runs from the
// end, so similar text printed by the child stays in the kept part. An empty output leaves at the
// npos test, before back() would be called on it.
CutOutput splitMarker(const std::string& output) {
    const std::string head = "\n[korvane: ";
    const size_t at = output.rfind(head);
    if (at == std::string::npos || output.back() != ']') return {output, 0};
    CutOutput cut{output.substr(0, at), std::stoull(output.substr(at + head.size()))};
    // stoull reads only the digits, so the marker is built again from the count and compared to
    // check its whole wording.
    EXPECT_EQ(output.substr(at), outputLeftOutMarker(cut.leftOut));
    return cut;
}

// The content is 3145745 bytes, under the bound of 4194304. Even at 14 units a byte it costs about
// 44 million, below the budget of 67108864, so neither limit may cut it. The odd 17 bytes keep the
// size off any round buffer size.
TEST_F(ProcessTest, LargeBinaryOutputArrivesWholeWithinTheBound) {
    ScopedOutputBounds bounds(4 << 20, 64 << 20);
    std::string content(3 * 1024 * 1024 + 17, '\0');
    unsigned state = 12345;
    // A fixed seed gives the same bytes in each run, with unsigned arithmetic wrapping as defined.
    // Bits 16 to 23 are used because the low bits of such a generator repeat after short cycles.
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    writeFile(dir_ / "blob", content);
    ProcessResult result = runProcess({{"cat", (dir_ / "blob").string()}, StderrMode::Discard, {}});
    EXPECT_EQ(errorText(result.error), "");
    // A plain truth check, because EXPECT_EQ would print megabytes of binary data on a mismatch.
    // Full equality also rules out a marker at the end.
    EXPECT_TRUE(result.output == content) << "got " << result.output.size() << " bytes";
}

// The bound itself is still whole: 100000 bytes carry no marker, and one more byte gives a marker
// that counts 1. In the last row 300000 bytes and the five of "tail\n" less the 100000 kept leave
// 200005.
TEST_F(ProcessTest, OutputPastTheBoundIsReadThroughAndMarked) {
    ScopedOutputBounds bounds(100000, 64 << 20);
    const struct {
        const char* line;
        size_t kept;
        uint64_t leftOut;
        std::string error;
    } cases[] = {
        {"head -c 100000 /dev/zero", 100000, 0, ""},
        {"head -c 100001 /dev/zero", 100000, 1, ""},
        // Far more than a pipe holds: a reader that stopped would leave the child blocked or
        // kill it with SIGPIPE, and it would not exit 0.
        {"head -c 52428800 /dev/zero", 100000, 52328800, ""},
        {"head -c 300000 /dev/zero; exit 3", 100000, 200000, "exit status 3"},
        // The end of the output comes after the drained bytes and is not kept.
        {"head -c 300000 /dev/zero; echo tail", 100000, 200005, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ProcessResult result = runShell(c.line);
        EXPECT_EQ(errorText(result.error), c.error);
        CutOutput cut = splitMarker(result.output);
        EXPECT_EQ(cut.kept, std::string(c.kept, '\0'));
        EXPECT_EQ(cut.leftOut, c.leftOut);
    }
    // Each result died at the end of its round, so nothing may be left reserved.
    EXPECT_EQ(outputBytesReserved(), 0u);
}

// The tests print NUL bytes, the costliest to hold: their JSON form is six bytes each.
const size_t kNulCost = outputHeldCost(std::string_view("\0", 1));

// The cost of a byte is 2 plus twice its widest JSON form. A plain letter costs 2 + 2 * 1 = 4, a
// two-byte escape such as \n costs 2 + 2 * 2 = 6, and a six-byte escape costs 2 + 2 * 6 = 14. The
// last row charges <, & and > as six-byte escapes, like the control byte and the lone UTF-8 lead
// byte.
TEST(OutputHeldCostTest, ChargesEachByteItsCopiesAndItsWidestJsonTwice) {
    EXPECT_EQ(kNulCost, 14u);
    EXPECT_EQ(outputHeldCost("ab"), 2 * 4u);
    EXPECT_EQ(outputHeldCost("\n\"\\"), 3 * 6u);
    EXPECT_EQ(outputHeldCost("<&>\x01\xe2"), 5 * 14u);
}

// The results must stay alive between the steps, since a result holds its share of the budget
// until it is destroyed or assigned over.
TEST_F(ProcessTest, HeldOutputsShareTheBudgetAndGiveItBack) {
    constexpr size_t maxBytes = 64 * 1024, budgetNuls = 100 * 1024;
    // The budget counts cost units and not bytes, so it is multiplied by the cost of a NUL to
    // leave room for exactly budgetNuls of them.
    ScopedOutputBounds bounds(maxBytes, budgetNuls * kNulCost);
    const std::string line = "head -c 200000 /dev/zero";

    ProcessResult first = runShell(line);
    EXPECT_EQ(splitMarker(first.output).kept.size(), maxBytes);
    // The first kOutputFloorBytes of an output are free of charge; only the bytes beyond them draw
    // on the budget.
    EXPECT_EQ(outputBytesReserved(), (maxBytes - kOutputFloorBytes) * kNulCost);

    // What first holds is not there for second: second keeps the floor and the rest of the budget.
    ProcessResult second = runShell(line);
    // With a floor of F bytes, first took 65536 - F of the 102400 NULs. That leaves 36864 + F, and
    // second adds its own free floor, so it keeps 36864 + 2F.
    const size_t secondKept = kOutputFloorBytes + budgetNuls - (maxBytes - kOutputFloorBytes);
    CutOutput cut = splitMarker(second.output);
    EXPECT_EQ(cut.kept.size(), secondKept);
    EXPECT_EQ(cut.leftOut, 200000 - secondKept);
    EXPECT_EQ(outputBytesReserved(), budgetNuls * kNulCost);

    // A short answer still arrives whole with the budget spent.
    EXPECT_EQ(runShell("echo short").output, "short\n");

    // Assigning an empty result gives back the old one's share. A new run can then fill its output
    // up to maxBytes again.
    first = ProcessResult{};
    second = ProcessResult{};
    EXPECT_EQ(outputBytesReserved(), 0u);
    EXPECT_EQ(splitMarker(runShell(line).output).kept.size(), maxBytes);
}

// The reservation must hold when many runs compete for it. Each output beyond its floor draws on
// one shared budget, so the split between runs varies but the total does not.
TEST_F(ProcessTest, ConcurrentRunsNeverHoldMoreThanTheBudgetAndTheirFloors) {
    constexpr size_t maxBytes = 64 * 1024, budgetNuls = 256 * 1024, each = 100000;
    constexpr int runs = 24;
    ScopedOutputBounds bounds(maxBytes, budgetNuls * kNulCost);
    // Sized before the threads start: each thread writes only its own element and the vector never
    // moves, so no lock is needed.
    std::vector<ProcessResult> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&results, i] { results[i] = runShell("head -c 100000 /dev/zero"); });
    for (std::thread& thread : threads) thread.join();

    size_t kept = 0;
    for (const ProcessResult& result : results) {
        EXPECT_EQ(errorText(result.error), "");
        CutOutput cut = splitMarker(result.output);
        EXPECT_EQ(cut.kept, std::string(cut.kept.size(), '\0'));
        // Whatever share a run got, its kept bytes and the count in its marker must add up to what
        // the child wrote.
        EXPECT_EQ(cut.kept.size() + cut.leftOut, each);
        EXPECT_GE(cut.kept.size(), kOutputFloorBytes);
        kept += cut.kept.size();
    }
    // They asked for far more than the budget, so all of it went, and not a byte more.
    EXPECT_EQ(kept, budgetNuls + runs * kOutputFloorBytes);
    // The results are still held here, so the whole budget is taken; clearing the vector destroys
    // them and must bring the count back to zero.
    EXPECT_EQ(outputBytesReserved(), budgetNuls * kNulCost);
    results.clear();
    EXPECT_EQ(outputBytesReserved(), 0u);
}

// Covers the text function alone and then the same text as it appears in a result. "Hangup"
// becomes "hangup", while "CPU time limit exceeded" and "I/O possible" keep their capitals.
TEST(SignalTextTest, DescriptionsReadInLowerCaseUnlessTheyStartWithAnAcronym) {
    const std::pair<int, const char*> expected[] = {
        {SIGHUP, "hangup"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}, {SIGILL, "illegal instruction"},
        {SIGTRAP, "trace/breakpoint trap"}, {SIGABRT, "aborted"}, {SIGBUS, "bus error"},
        {SIGFPE, "floating point exception"}, {SIGKILL, "killed"}, {SIGUSR1, "user defined signal 1"},
        {SIGSEGV, "segmentation fault"}, {SIGUSR2, "user defined signal 2"}, {SIGPIPE, "broken pipe"},
        {SIGALRM, "alarm clock"}, {SIGTERM, "terminated"}, {SIGSTKFLT, "stack fault"},
        {SIGCHLD, "child exited"}, {SIGCONT, "continued"}, {SIGSTOP, "stopped (signal)"},
        {SIGTSTP, "stopped"}, {SIGTTIN, "stopped (tty input)"}, {SIGTTOU, "stopped (tty output)"},
        {SIGURG, "urgent I/O condition"}, {SIGXCPU, "CPU time limit exceeded"},
        {SIGXFSZ, "file size limit exceeded"}, {SIGVTALRM, "virtual timer expired"},
        {SIGPROF, "profiling timer expired"}, {SIGWINCH, "window changed"}, {SIGIO, "I/O possible"},
        {SIGPWR, "power failure"}, {SIGSYS, "bad system call"},
    };
    for (const auto& [signal, text] : expected) {
        SCOPED_TRACE(signal);
        // sigdescr_np returns null for a signal it does not know, so the test stops here before
        // that pointer is used as text.
        ASSERT_NE(::sigdescr_np(signal), nullptr);
        EXPECT_EQ(lowerInitial(::sigdescr_np(signal)), text);
    }
    EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");
    EXPECT_EQ(errnoText(EIO), "input/output error");

    // And as a result's error reads them; no core, whatever the machine's limit.
    for (const auto& [name, error] : {std::pair{"XCPU", "signal: CPU time limit exceeded"},
                                      std::pair{"IO", "signal: I/O possible"}}) {
        SCOPED_TRACE(name);
        // The core limit of 0 matters for XCPU, whose default action dumps core: with a core
        // written, the message would end in "(core dumped)".
        ProcessResult result = runShell(std::string("ulimit -c 0; kill -") + name + " $$");
        EXPECT_EQ(errorText(result.error), error);
    }
}

// ls holds one descriptor of its own for the directory it lists: the lowest free one. A
// leaked descriptor would show as itself and push that one up.
const char* const onlyStandardDescriptors = "0\n1\n2\n3\n";

TEST_F(ProcessTest, ChildInheritsNoDescriptorOfTheAgent) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    // A second inheritable copy, far above the others: dup2 never carries over the close-on-exec
    // flag. A runner that closed just the low descriptors would let 200 through.
    int high = ::dup2(leaky, 200);
    ASSERT_EQ(high, 200);
    ProcessResult result =
        runProcess({{"/bin/ls", "-1", "/proc/self/fd"}, StderrMode::Discard, {}});
    ::close(high);
    ::close(leaky);
    EXPECT_EQ(errorText(result.error), "");
    EXPECT_EQ(result.output, onlyStandardDescriptors);
}

// A blocked mask and ignored signals both survive exec, so a child would inherit them unless the
// runner resets them. The test sets up one of each in the calling thread and process.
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

    // /proc/self is resolved by grep when it opens the file, so the lines describe the child and
    // not the test.
    ProcessResult result =
        runProcess({{"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, StderrMode::Merge, {}});

    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    // The checks wait until the mask and the SIGPIPE action are restored, so a fatal one cannot
    // leave them changed for later tests.
    EXPECT_EQ(errorText(result.error), "");
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    // The kernel prints SigBlk before SigIgn, and the space in the format also matches the newline
    // between them.
    ASSERT_EQ(std::sscanf(result.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << result.output;
    EXPECT_EQ(blocked, 0u) << result.output;
    // The C library's own posix_spawn leaves its two reserved signals (32 and 33, below
    // SIGRTMIN) ignored; every signal a program can use must be at its default.
    const unsigned long long libcReserved = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
    // Signal n is bit n - 1 of the mask. An inherited SIGPIPE, number 13, would show as 0x1000 and
    // fail here.
    EXPECT_EQ(ignored & ~libcReserved, 0u) << result.output;
}

// The shell exits right after "early" while its background child still holds the pipe. Reading
// must go on to end of file, not stop when the direct child ends, or "late" would be lost.
TEST_F(ProcessTest, WaitsForABackgroundHolderOfStandardOutput) {
    ProcessResult result = runShell("(sleep 0.3; echo late) & echo early");
    EXPECT_EQ(errorText(result.error), "");
    EXPECT_EQ(result.output, "early\nlate\n");
}

// pwd -P prints the path with symbolic links resolved, so the comparison needs a dir_ that
// contains none.
TEST_F(ProcessTest, RunsInTheWorkingDirectory) {
    ProcessResult result = runProcess({{"pwd", "-P"}, StderrMode::Discard, dir_.string()});
    EXPECT_EQ(errorText(result.error), "");
    EXPECT_EQ(result.output, dir_.string() + "\n");

    writeFile(dir_ / "here", "#!/bin/sh\necho relative to the child\n", 0755);
    // A name with a slash is not searched on PATH. It is taken relative to the child's directory,
    // the only place where this script exists.
    result = runProcess({{"./here"}, StderrMode::Discard, dir_.string()});
    EXPECT_EQ(result.output, "relative to the child\n");
}

// Three candidates: a/tool lacks the execute bit, c/tool is a directory, and only b/tool
// qualifies. A directory usually has execute bits too, so testing those alone would wrongly pick
// c.
TEST_F(ProcessTest, LookPathTakesTheFirstExecutableRegularFile) {
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    fs::create_directories(dir_ / "c" / "tool");
    writeFile(dir_ / "a" / "tool", "#!/bin/sh\n", 0644);
    writeFile(dir_ / "b" / "tool", "#!/bin/sh\n", 0755);
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(),
                      c = (dir_ / "c").string();
    const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
    // A name with a slash comes back as it is, even when no such file exists; the failure then
    // shows up at the start. An empty name is an error although b is on PATH.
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
        test::ScopedEnv path("PATH", row.path);
        auto found = lookPath(row.name);
        // One column serves both outcomes: it holds the path found or the message of the error.
        EXPECT_EQ(found ? *found : found.error().message, row.expected);
    }
}

// An empty entry comes from a colon at either end or from two in a row. The lookup gives "./tool",
// which does not exist in the child's directory, so the runner must tie it to the agent's
// directory before the child changes its own.
TEST_F(ProcessTest, EmptyPathEntryIsTheAgentsDirectoryEvenWhenTheChildMoves) {
    fs::create_directories(dir_ / "elsewhere");
    writeFile(dir_ / "tool", "#!/bin/sh\necho found in the agent directory\n", 0755);
    // The current directory belongs to the whole process and is put back by hand at the end. Keep
    // the checks in between non-fatal: an ASSERT would return early and leave later tests in dir_.
    const fs::path saved = fs::current_path();
    fs::current_path(dir_);
    for (const char* searchPath : {"/nonexistent:", ":/nonexistent", "/nonexistent::/x"}) {
        SCOPED_TRACE(searchPath);
        test::ScopedEnv path("PATH", searchPath);
        EXPECT_EQ(lookPath("tool").ok() ? *lookPath("tool") : "", "./tool");
        ProcessResult result =
            runProcess({{"tool"}, StderrMode::Discard, (dir_ / "elsewhere").string()});
        EXPECT_EQ(result.output, "found in the agent directory\n") << errorText(result.error);
    }
    fs::current_path(saved);
}

// Runs fifty children at once from threads with 256 KiB stacks, to catch both a large stack use
// and descriptors that slip from one run into another.
TEST_F(ProcessTest, ManyThreadsRunProcessesAtOnce) {
    // The agent's command threads have small stacks; the runner must fit in one.
    constexpr int threadCount = 50;
    struct Job {
        int index = 0;
        ProcessResult result;
    };
    // Both vectors get their full size first, so the addresses handed to the threads stay valid
    // until the joins.
    std::vector<Job> jobs(threadCount);
    std::vector<pthread_t> threads(threadCount);
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes; the job comes in through the argument.
    auto body = [](void* arg) -> void* {
        Job& job = *static_cast<Job*>(arg);
        // The second "sh" becomes $0 and the index $1, so each output identifies its own job. exec
        // replaces the shell, and merged standard error would expose any complaint from the child.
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
    // Joining first makes each thread's result visible here and ensures that none is still being
    // written when it is read.
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    // Each child sees only its own pipe: a pipe of another thread's child in it would show
    // as a descriptor here and would hold that other thread until this child ended.
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.index);
        EXPECT_EQ(errorText(job.result.error), "");
        EXPECT_EQ(job.result.output, std::to_string(job.index) + "\n" + onlyStandardDescriptors);
    }
}

}  // namespace
}  // namespace korvane
