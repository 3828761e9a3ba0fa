#include "common/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace korvane {
namespace {

// Written once at start-up and read by every run; atomics so that tests may change them too.
std::atomic<size_t> maxOutputBytes{OutputBounds{}.maxBytes};
std::atomic<size_t> outputBudgetBytes{OutputBounds{}.budgetBytes};
std::atomic<size_t> reservedOutputBytes{0};

// Room for the marker after the kept bytes, whatever the count it names.
constexpr size_t kMarkerRoom = 64;

// Keeps the first bytes of a run's output within the run's bound, the floor and what the budget
// grants, and counts the rest. Once a byte has been left out nothing later is kept, so the kept
// text is always a prefix of the output.
class KeptOutput {
public:
    KeptOutput(std::string& text, OutputReservation& reservation)
        : text_(text),
          reservation_(reservation),
          maxBytes_(maxOutputBytes.load(std::memory_order_relaxed)),
          freeBytes_(std::min(maxBytes_, kOutputFloorBytes)) {}

    void add(const char* bytes, size_t count) {
        const size_t kept = leftOut_ == 0 ? keepable(std::string_view(bytes, count)) : 0;
        append(bytes, kept);
        leftOut_ += count - kept;
    }

    void finish() {
        if (leftOut_ > 0) text_ += outputLeftOutMarker(leftOut_);
    }

private:
    // How many of the next bytes may be kept: those within the floor, then as many as the
    // reservation pays for, grown from the budget by what they cost.
    size_t keepable(std::string_view bytes) {
        const size_t wanted = std::min(bytes.size(), maxBytes_ - text_.size());
        const size_t free = text_.size() < freeBytes_ ? std::min(wanted, freeBytes_ - text_.size()) : 0;
        const size_t cost = outputHeldCost(bytes.substr(free, wanted - free));
        if (charged_ + cost > reservation_.bytes()) reservation_.grow(charged_ + cost - reservation_.bytes());
        size_t kept = free;
        for (; kept < wanted; ++kept) {
            const size_t byteCost = outputHeldCost(bytes.substr(kept, 1));
            if (charged_ + byteCost > reservation_.bytes()) break;
            charged_ += byteCost;
        }
        return kept;
    }

    // Grows the text geometrically but never past the bound and its marker, so that a full
    // output holds no more memory than it keeps.
    void append(const char* bytes, size_t count) {
        if (count == 0) return;
        const size_t needed = text_.size() + count;
        if (needed > text_.capacity())
            text_.reserve(std::min(std::max(needed, 2 * text_.capacity()), maxBytes_ + kMarkerRoom));
        text_.append(bytes, count);
    }

    std::string& text_;
    OutputReservation& reservation_;
    const size_t maxBytes_;
    const size_t freeBytes_;  // the floor, which the budget does not pay for
    size_t charged_ = 0;      // of the reservation, what the kept bytes beyond the floor cost
    uint64_t leftOut_ = 0;    // 64 bits: a 32-bit board's child may well print more than 4 GiB
};

// posix_spawn's C objects, destroyed on every path out of the runner.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

Expected<std::string> currentDirectory() {
    char* dir = ::get_current_dir_name();
    if (dir == nullptr) return Error{"getwd: " + errnoText(errno)};
    std::string text(dir);
    std::free(dir);
    return text;
}

// The program file that the child will execute. A name found through a relative PATH entry
// is made absolute when the child changes directory, so that the file that was checked is
// the file that runs; a relative name the caller wrote with a '/' stays relative to the
// child's directory, as the caller wrote it.
Expected<std::string> resolveProgram(const ProcessRequest& request) {
    const std::string& name = request.argv.front();
    auto path = lookPath(name);
    if (!path) return path;
    bool foundOnPath = name.find('/') == std::string::npos;
    if (!foundOnPath || request.workingDirectory.empty() || path->front() == '/') return path;
    auto here = currentDirectory();
    if (!here) return here.error();
    return *here + "/" + *path;
}

// Stdout goes to the pipe first, so that the pipe's end survives even when the agent's own
// descriptors 0 to 2 were closed and the pipe took one of their numbers.
int prepareFileActions(SpawnSetup& setup, const ProcessRequest& request, int pipeWriteEnd) {
    posix_spawn_file_actions_t* actions = setup.actions();
    int rc = ::posix_spawn_file_actions_adddup2(actions, pipeWriteEnd, STDOUT_FILENO);
    if (rc == 0 && request.stderrMode == StderrMode::Merge)
        rc = ::posix_spawn_file_actions_adddup2(actions, pipeWriteEnd, STDERR_FILENO);
    if (rc == 0 && request.stderrMode == StderrMode::Discard)
        rc = ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Libraries may open descriptors without O_CLOEXEC; none of them may reach a child,
    // or a child that outlives its parent's request keeps sockets and pipes alive.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (rc == 0 && !request.workingDirectory.empty())
        rc = ::posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory.c_str());
    return rc;
}

Error startError(const std::string& path, int err) {
    return Error{"fork/exec " + path + ": " + errnoText(err)};
}

// Starts the child with its standard output on pipeWriteEnd.
Expected<pid_t> spawnChild(const std::string& path, const ProcessRequest& request,
                           int pipeWriteEnd) {
    SpawnSetup setup;
    int rc = prepareFileActions(setup, request, pipeWriteEnd);
    if (rc == 0) rc = resetChildSignals(setup.attributes());
    if (rc != 0) return startError(path, rc);

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(),
                       environ);
    if (rc != 0) return startError(path, rc);
    return pid;
}

// Reads until end of file, which comes only when every holder of the write end, the child
// and whatever it left running in the background, has closed it. Bytes past what may be kept
// are read all the same: a child blocked on a full pipe would never end.
MaybeError readToEnd(int fd, KeptOutput& output) {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            output.add(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return std::nullopt;
        if (errno != EINTR) return Error{"read output: " + errnoText(errno)};
    }
}

ProcessResult notStarted(Error error) {
    ProcessResult result;
    result.error = std::move(error);
    return result;
}

}  // namespace

// The agent blocks SIGINT to wait for it and ignores SIGPIPE; a child inheriting either
// would misbehave (an uninterruptible service, a pipeline that never ends on a closed pipe).
int resetChildSignals(posix_spawnattr_t* attributes) {
    sigset_t emptyMask;
    sigset_t allSignals;
    sigemptyset(&emptyMask);
    sigfillset(&allSignals);
    int rc = ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes, &emptyMask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes, &allSignals);
    return rc;
}

namespace {

std::string signalText(int signal) {
    const char* description = ::sigdescr_np(signal);
    return description ? lowerInitial(description) : "signal " + std::to_string(signal);
}

MaybeError exitOutcome(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
    }
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + signalText(WTERMSIG(status));
        if (WCOREDUMP(status)) text += " (core dumped)";
        return Error{text};
    }
    return Error{"wait: unexpected status " + std::to_string(status)};
}

}  // namespace

MaybeError waitForChild(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return exitOutcome(status);
        if (errno != EINTR) return Error{"wait: " + errnoText(errno)};
    }
}

void setOutputBounds(const OutputBounds& bounds) {
    maxOutputBytes.store(bounds.maxBytes, std::memory_order_relaxed);
    outputBudgetBytes.store(bounds.budgetBytes, std::memory_order_relaxed);
}

std::string outputLeftOutMarker(uint64_t leftOut) {
    return "\n[korvane: " + std::to_string(leftOut) + " bytes of output left out]";
}

OutputReservation& OutputReservation::operator=(OutputReservation&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

size_t OutputReservation::grow(size_t wanted) {
    size_t reserved = reservedOutputBytes.load(std::memory_order_relaxed);
    size_t granted = 0;
    do {
        const size_t budget = outputBudgetBytes.load(std::memory_order_relaxed);
        granted = std::min(wanted, budget > reserved ? budget - reserved : 0);
        if (granted == 0) return 0;
    } while (!reservedOutputBytes.compare_exchange_weak(reserved, reserved + granted, std::memory_order_relaxed));
    bytes_ += granted;
    return granted;
}

void OutputReservation::release() {
    if (bytes_ > 0) reservedOutputBytes.fetch_sub(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
}

size_t outputHeldCost(std::string_view kept) {
    size_t cost = 0;
    for (unsigned char byte : kept) {
        size_t json = 1;
        if (byte == '\t' || byte == '\n' || byte == '\r' || byte == '"' || byte == '\\') json = 2;
        else if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&' || byte >= 0x80) json = 6;
        cost += 2 + 2 * json;
    }
    return cost;
}

size_t outputBytesReserved() { return reservedOutputBytes.load(std::memory_order_relaxed); }

Expected<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    // An unset or empty PATH names no directory at all, not the current one.
    const std::string searchPath = environmentVariable("PATH");
    std::string_view entries = searchPath;
    for (size_t start = 0; !name.empty() && !entries.empty();) {
        size_t colon = entries.find(':', start);
        std::string_view dir = entries.substr(start, colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return Error{"exec: \"" + name + "\": executable file not found in $PATH"};
}

ProcessResult runProcess(const ProcessRequest& request) {
    if (request.argv.empty()) return notStarted(Error{"exec: no command"});
    auto path = resolveProgram(request);
    if (!path) return notStarted(path.error());
    // The C interfaces would cut such a text short and run something other than was asked.
    bool holdsNulByte = holdsNul(request.workingDirectory);
    for (const std::string& arg : request.argv) holdsNulByte = holdsNulByte || holdsNul(arg);
    if (holdsNulByte) return notStarted(startError(*path, EINVAL));

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return notStarted(Error{"pipe: " + errnoText(errno)});
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    auto pid = spawnChild(*path, request, writeEnd.get());
    if (!pid) return notStarted(pid.error());
    // Our copy of the write end would keep the pipe open forever.
    writeEnd.reset();

    ProcessResult result;
    result.started = true;
    KeptOutput output(result.output, result.reservation);
    MaybeError readError = readToEnd(readEnd.get(), output);
    output.finish();
    // A reader that gave up must not leave the child blocked on a full pipe.
    readEnd.reset();
    MaybeError exitError = waitForChild(*pid);
    result.error = readError ? readError : exitError;
    return result;
}

}  // namespace korvane
