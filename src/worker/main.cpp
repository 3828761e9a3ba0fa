// korvane-worker: one operation for the agent, then exit. The interface is described in
// worker/client/worker_run.hpp. Exit status 0 after a result frame; 64 for a call it does not understand;
// 70 when the agent's frames cannot be read or its own cannot be written.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "worker/engine/operations.hpp"
#include "worker/engine/sandbox.hpp"
#include "worker/protocol/frames.hpp"

using namespace korvane;

namespace {

constexpr int kUsage = 64;
constexpr int kSoftware = 70;

struct Call {
    int protocol = 0;
    std::string operation;
    rlim_t maxMemory = RLIM_INFINITY;
    rlim_t maxFile = RLIM_INFINITY;
    rlim_t maxCpu = RLIM_INFINITY;
};

bool readLimit(std::string_view arg, std::string_view option, rlim_t& limit) {
    if (!arg.starts_with(option)) return false;
    limit = std::strtoull(std::string(arg.substr(option.size())).c_str(), nullptr, 10);
    return true;
}

bool parseCall(int argc, char** argv, Call& call) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--protocol=")) {
            call.protocol = std::atoi(argv[i] + 11);
        } else if (readLimit(arg, "--max-memory=", call.maxMemory) || readLimit(arg, "--max-file=", call.maxFile) ||
                   readLimit(arg, "--max-cpu=", call.maxCpu)) {
            continue;
        } else if (!arg.starts_with("-") && call.operation.empty()) {
            call.operation = arg;
        } else {
            return false;
        }
    }
    return !call.operation.empty();
}

void setLimit(int resource, rlim_t value) {
    rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

// A sanitizer reserves terabytes of address space for its shadow memory: a sanitized worker
// cannot live under an address-space limit.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

void applyLimits(const Call& call) {
    setLimit(RLIMIT_CORE, 0);  // a core file would hold the request, keys included
    if (!kSanitized && call.maxMemory != RLIM_INFINITY) setLimit(RLIMIT_AS, call.maxMemory);
    if (call.maxFile != RLIM_INFINITY) setLimit(RLIMIT_FSIZE, call.maxFile);
    if (call.maxCpu != RLIM_INFINITY) {
        setLimit(RLIMIT_CPU, call.maxCpu);
        // A worker blocked rather than busy spends no CPU time: the same bound in wall time
        // (twice it) ends that one too.
        ::alarm(static_cast<unsigned>(call.maxCpu * 2));
    }
}

std::optional<SandboxProfile> profileFor(std::string_view operation) {
    if (operation == "http") return SandboxProfile::Http;
    if (operation == "unpack") return SandboxProfile::Unpack;
    return std::nullopt;
}

// Before the first frame is read: nothing the agent or a peer sends meets an unconfined worker.
bool confine(SandboxProfile profile) {
    auto level = enterSandbox(profile);
    if (!level) {
        std::fprintf(stderr, "korvane-worker: sandbox: %s\n", level.error().message.c_str());
        return false;
    }
    if (*level == SandboxLevel::KernelHasNoFilter)
        std::fputs("korvane-worker: the kernel has no system-call filter (seccomp): working without one\n", stderr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // An agent that is gone has no use for the work; its pipes would tell only at the next write.
    // The signal follows the thread that started the worker, which waits for it: its end is the
    // agent's.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A write to the agent's closed pipe must be an error, not the end of the worker.
    std::signal(SIGPIPE, SIG_IGN);

    Call call;
    if (!parseCall(argc, argv, call)) {
        std::fputs("korvane-worker: usage: korvane-worker --protocol=1 OPERATION [--max-memory=BYTES] "
                   "[--max-file=BYTES] [--max-cpu=SECONDS]\n", stderr);
        return kUsage;
    }
    if (call.protocol != kWorkerProtocolVersion) {
        std::fprintf(stderr, "korvane-worker: protocol %d not spoken (only %d)\n", call.protocol,
                     kWorkerProtocolVersion);
        return kUsage;
    }
    auto profile = profileFor(call.operation);
    if (!profile) {
        std::fprintf(stderr, "korvane-worker: unknown operation %s\n", call.operation.c_str());
        return kUsage;
    }
    applyLimits(call);
    if (!confine(*profile)) return kSoftware;

    MaybeError failed = *profile == SandboxProfile::Http ? serveHttp(STDIN_FILENO, STDOUT_FILENO, 3)
                                                         : serveUnpack(STDIN_FILENO, STDOUT_FILENO, 3, 4);
    if (failed) {
        std::fprintf(stderr, "korvane-worker: %s\n", failed->message.c_str());
        return kSoftware;
    }
    return 0;
}
