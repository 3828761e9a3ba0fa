// The worker's confinement: system calls tried from inside a confined process (a death test's
// child, which runs as the worker does once confined), and the real worker's state read from
// /proc while it waits for its first frame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/paths.hpp"
#include "support/temp_dir.hpp"
#include "worker/client/worker_run.hpp"
#include "worker/engine/sandbox.hpp"

namespace korvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the filter lets the runtimes' own calls through (sandbox.cpp)
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;  // LeakSanitizer traces the process at exit
#else
constexpr bool kLeakChecked = false;
#endif

// A kernel without seccomp, or qemu-user (the armhf tests), which keeps it for itself.
bool seccompAvailable() { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL; }

// Each call: 0 when it went through, else its errno.
int result(long rc) { return rc < 0 ? errno : 0; }

int runProgram() {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    return result(::execve("/bin/true", argv, environ));
}
int traceMe() { return result(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }
int openSocket(int family, int type) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) ::close(fd);
    return result(fd);
}
int tcpSocket() { return openSocket(AF_INET, SOCK_STREAM); }
int unixSocket() { return openSocket(AF_UNIX, SOCK_STREAM); }
int packetSocket() { return openSocket(AF_PACKET, SOCK_DGRAM); }
int newProcess() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return result(pid);
}
int signalTheParent() { return result(::kill(::getppid(), 0)); }
int signalItself() { return result(::kill(::getpid(), 0)); }
// /etc/hosts through nsswitch, and gai.conf and the routing netlink socket for the order.
int resolveLocalhost() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo("localhost", "80", &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return rc == 0 ? 0 : rc == EAI_SYSTEM ? errno : 1000 - rc;
}
int newThread() {
    std::thread thread([] {});
    thread.join();
    return 0;
}
// What a download or an unpack does to make its data durable and to measure free space.
int durabilityCalls() {
    int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    UniqueFd file(fd);
    if (int err = ::posix_fallocate(fd, 0, 4096)) return err;
    struct statfs space {};
    if (::fsync(fd) != 0 || ::fdatasync(fd) != 0 || ::syncfs(fd) != 0 || ::fstatfs(fd, &space) != 0 ||
        ::ftruncate(fd, 0) != 0)
        return errno;
    return 0;
}
// Reaches the file system: ENOENT, not EPERM, for names that do not exist.
int renameMissing() {
    return result(::renameat(AT_FDCWD, "/nonexistent-korvane-a", AT_FDCWD, "/nonexistent-korvane-b"));
}

// Confines this process as the worker confines itself, then makes the call; the exit status is
// the call's errno (0: it went through).
[[noreturn]] void confinedCall(SandboxProfile profile, int (*call)()) {
    auto level = enterSandbox(profile);
    if (!level || *level != SandboxLevel::Filtered) std::_Exit(255);
    std::_Exit(call());
}

struct Refused {
    bool killed;  // by SIGSYS, else failed with EPERM
};
constexpr Refused kKilled{true};
constexpr Refused kDenied{false};
// Running a program or tracing one fails under a sanitizer instead (sandbox.cpp says why).
constexpr Refused kForbidden = kSanitized ? kDenied : kKilled;

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!seccompAvailable()) GTEST_SKIP() << "no seccomp here (a kernel without it, or an emulator)";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

void expectRefused(SandboxProfile profile, int (*call)(), Refused refused) {
    if (refused.killed) {
        EXPECT_EXIT(confinedCall(profile, call), ::testing::KilledBySignal(SIGSYS), "");
    } else {
        EXPECT_EXIT(confinedCall(profile, call), ::testing::ExitedWithCode(EPERM), "");
    }
}

void expectAllowed(SandboxProfile profile, int (*call)()) {
    EXPECT_EXIT(confinedCall(profile, call), ::testing::ExitedWithCode(0), "");
}

TEST_F(Sandbox, AnUnpackRunsNothingTracesNothingAndOpensNoSocket) {
    expectRefused(SandboxProfile::Unpack, runProgram, kForbidden);
    if (!kLeakChecked) expectRefused(SandboxProfile::Unpack, traceMe, kForbidden);
    expectRefused(SandboxProfile::Unpack, tcpSocket, kDenied);
    expectRefused(SandboxProfile::Unpack, unixSocket, kDenied);
    if (!kSanitized) {
        expectRefused(SandboxProfile::Unpack, newProcess, kDenied);
        expectRefused(SandboxProfile::Unpack, signalTheParent, kDenied);
    }
    expectAllowed(SandboxProfile::Unpack, signalItself);
    expectAllowed(SandboxProfile::Unpack, newThread);
    expectAllowed(SandboxProfile::Unpack, durabilityCalls);
    EXPECT_EXIT(confinedCall(SandboxProfile::Unpack, renameMissing), ::testing::ExitedWithCode(ENOENT), "");
}

TEST_F(Sandbox, AnHttpExchangeHasItsSocketsAndThreadsAndNothingElse) {
    expectAllowed(SandboxProfile::Http, tcpSocket);
    expectAllowed(SandboxProfile::Http, unixSocket);
    expectAllowed(SandboxProfile::Http, resolveLocalhost);
    expectAllowed(SandboxProfile::Http, newThread);
    expectAllowed(SandboxProfile::Http, durabilityCalls);
    EXPECT_EXIT(confinedCall(SandboxProfile::Http, renameMissing), ::testing::ExitedWithCode(ENOENT), "");
    expectRefused(SandboxProfile::Http, packetSocket, kDenied);
    expectRefused(SandboxProfile::Http, runProgram, kForbidden);
    if (!kLeakChecked) expectRefused(SandboxProfile::Http, traceMe, kForbidden);
    if (!kSanitized) {
        expectRefused(SandboxProfile::Http, newProcess, kDenied);
        expectRefused(SandboxProfile::Http, signalTheParent, kDenied);
    }
}

// ---------------------------------------------------------------------------------------------
// The real worker

std::map<std::string, std::string> processStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// The worker confines itself before it reads its first frame: once its own filter shows (one
// more than it inherits from this process), the rest is in place too.
std::map<std::string, std::string> statusOnceConfined(pid_t pid) {
    const std::string confined = std::to_string(std::stoi(processStatus(::getpid())["Seccomp_filters"]) + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto status = processStatus(pid);
    while (status["Seccomp_filters"] != confined && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = processStatus(pid);
    }
    return status;
}

std::string capabilityMask(uint64_t mask) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
    return text;
}

TEST_F(Sandbox, TheWorkerWaitsForItsFirstFrameConfined) {
    test::TempDir dir("sandbox");
    ASSERT_TRUE(dir.made());
    UniqueFd dirFd(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd archiveFd(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* operation;
        std::vector<int> descriptors;
        uint64_t capabilities;  // as root
    } cases[] = {
        {"unpack", {archiveFd.get(), dirFd.get()}, uint64_t{1} << CAP_DAC_OVERRIDE},
        {"http", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        auto run = WorkerRun::start(c.operation, c.descriptors, false);
        ASSERT_TRUE(run) << run.error().message;
        auto status = statusOnceConfined(run->pid());
        EXPECT_EQ(status["Seccomp"], "2");
        EXPECT_EQ(status["NoNewPrivs"], "1");
        const std::string expected = capabilityMask(root ? c.capabilities : 0);
        EXPECT_EQ(status["CapEff"], expected);
        EXPECT_EQ(status["CapPrm"], expected);
        EXPECT_EQ(status["CapInh"], capabilityMask(0));
        EXPECT_EQ(status["CapAmb"], capabilityMask(0));
        if (root) {
            EXPECT_EQ(status["CapBnd"], expected);
        }
        run->kill();
        (void)run->finish();
    }
}

}  // namespace
}  // namespace korvane
