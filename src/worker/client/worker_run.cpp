/*
 * Starts the worker program as a child process and drives one run of it over two channels.
 * WorkerRun::start waits for a place under the bound on running workers, lays out the child's
 * descriptors and spawns it. The caller then exchanges frames through send and next and ends with
 * finish, which reaps the child and gives the place back. The settings and the count of taken
 * places are shared by the whole process, each under its own mutex; a run belongs to one owner and
 * can be moved but not copied.
 */
#include "worker/client/worker_run.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

extern char** environ;

namespace korvane {
namespace {

std::mutex settingsMutex;
WorkerSettings currentSettings;  // under settingsMutex until resolved, then only read
// Cleared by setWorkerSettings(), so that the next workerSettings() looks again for a program when
// the new path is empty.
bool pathResolved = false;

// The regular-file test is needed because X_OK also succeeds on a directory that may be searched.
bool isExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ownDirectory() {
    std::array<char, 4096> buffer{};
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating null, so the length comes from n. "/opt/a/korvane" yields
    // "/opt/a"; a program directly under "/" yields "", to which "/korvane-worker" can still be
    // appended.
    std::string path(buffer.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string defaultWorkerPath() {
    if (std::string named = environmentVariable("KORVANE_WORKER"); !named.empty()) return named;
    const std::string dir = ownDirectory();
    if (isExecutable(dir + "/korvane-worker")) return dir + "/korvane-worker";
    // Returned without a check: if no program is here either, start() fails at the spawn with an
    // error that names this path.
    return dir + "/../libexec/korvane/korvane-worker";
}

// The sanitizers' own options, so that a sanitized worker reports as the sanitized agent does;
// nothing else of the agent's environment (credentials, proxies) reaches the worker.
std::vector<std::string> workerEnvironment() {
    std::vector<std::string> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view variable(*entry);
        for (std::string_view prefix : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="})
            if (variable.starts_with(prefix)) kept.emplace_back(variable);
    }
    return kept;
}

Error workerError(const std::string& what) { return Error{"worker: " + what}; }

// The places of the workers that may run at once.
class WorkerPlaces {
public:
    // Returns false, with the count unchanged, when no place comes free within patience. Test and
    // increment happen under one lock, so two callers cannot both take the last place: with bound
    // 8 and running_ at 8, a caller sleeps until a give() makes it 7.
    bool take(size_t bound, std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, patience, [&] { return running_ < bound; })) return false;
        ++running_;
        return true;
    }
    void give() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    size_t running_ = 0;
};

WorkerPlaces places;

// Holds a place until released to the run that uses it.
class PlaceHold {
public:
    PlaceHold() = default;
    PlaceHold(const PlaceHold&) = delete;
    PlaceHold& operator=(const PlaceHold&) = delete;
    ~PlaceHold() {
        if (held_) places.give();
    }
    bool take(const WorkerSettings& s) { return held_ = places.take(s.maxRunning, s.workerPatience); }
    // Passes the duty to give the place back on to WorkerRun::finish().
    void keep() { held_ = false; }

private:
    bool held_ = false;
};

class SpawnActions {
public:
    SpawnActions() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnActions() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Copies of the descriptors the worker gets, numbered above every place they go to, so that no
// dup2 of the child overwrites a descriptor a later one still reads from.
Expected<std::vector<UniqueFd>> copiesAbove(const std::vector<int>& fds, int lowest) {
    std::vector<UniqueFd> copies;
    for (int fd : fds) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        if (copy < 0) return workerError("dup: " + errnoText(errno));
        copies.emplace_back(copy);
    }
    return copies;
}

std::vector<std::string> workerArguments(const WorkerSettings& s, std::string_view operation, bool limitCpu) {
    std::vector<std::string> args{s.path, "--protocol=" + std::to_string(kWorkerProtocolVersion), std::string(operation),
                                  "--max-memory=" + std::to_string(s.maxMemoryBytes),
                                  "--max-file=" + std::to_string(s.maxFileBytes)};
    if (limitCpu) args.push_back("--max-cpu=" + std::to_string(s.unpackCpuSeconds));
    return args;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until the
// spawn has returned. The null pointer at the end is how exec finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

void setWorkerSettings(WorkerSettings settings) {
    std::lock_guard lock(settingsMutex);
    currentSettings = std::move(settings);
    pathResolved = false;
}

// The reference is used after the lock is released, which holds only as long as
// setWorkerSettings() is not called while other threads run.
const WorkerSettings& workerSettings() {
    std::lock_guard lock(settingsMutex);
    if (!pathResolved) {
        if (currentSettings.path.empty()) currentSettings.path = defaultWorkerPath();
        pathResolved = true;
    }
    return currentSettings;
}

Expected<WorkerRun> WorkerRun::start(std::string_view operation, const std::vector<int>& descriptors, bool limitCpu) {
    const WorkerSettings& s = workerSettings();
    // Until keep() below, an early return gives the place back through this object's destructor.
    PlaceHold place;
    if (!place.take(s))
        return workerError("all " + std::to_string(s.maxRunning) + " workers busy for " +
                           std::to_string(s.workerPatience.count()) + " s");
    int toWorker[2];
    int fromWorker[2];
    // Both channels are close-on-exec from the moment they exist, so a child that another thread
    // starts meanwhile does not inherit an end. A stray copy of the worker's output end would keep
    // next() from seeing the end of the stream.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toWorker) != 0)
        return workerError("socketpair: " + errnoText(errno));
    UniqueFd toWorkerRead(toWorker[0]);
    UniqueFd toWorkerWrite(toWorker[1]);
    if (::pipe2(fromWorker, O_CLOEXEC) != 0) return workerError("pipe: " + errnoText(errno));
    UniqueFd fromWorkerRead(fromWorker[0]);
    UniqueFd fromWorkerWrite(fromWorker[1]);

    std::vector<int> sources{toWorkerRead.get(), fromWorkerWrite.get()};
    sources.insert(sources.end(), descriptors.begin(), descriptors.end());
    // The child gets its input as 0, its output as 1 and the caller's descriptors from 3 up; 2
    // stays as inherited. With two descriptors firstFree is 5: the copies are numbered 5 or
    // higher, the targets are 0, 1, 3 and 4.
    const int firstFree = 3 + static_cast<int>(descriptors.size());
    auto copies = copiesAbove(sources, firstFree);
    if (!copies) return copies.error();

    SpawnActions spawn;
    int rc = ::posix_spawn_file_actions_adddup2(&spawn.actions_, (*copies)[0].get(), STDIN_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&spawn.actions_, (*copies)[1].get(), STDOUT_FILENO);
    for (size_t i = 0; rc == 0 && i < descriptors.size(); ++i)
        rc = ::posix_spawn_file_actions_adddup2(&spawn.actions_, (*copies)[2 + i].get(), 3 + static_cast<int>(i));
    // Must follow the dup2 steps, since the copies they read from lie in the range closed here.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, firstFree);
    if (rc == 0) rc = resetChildSignals(&spawn.attributes_);
    // The posix_spawn family returns the error number instead of setting errno, hence rc in the
    // message.
    if (rc != 0) return workerError("fork/exec " + s.path + ": " + errnoText(rc));

    std::vector<std::string> args = workerArguments(s, operation, limitCpu);
    std::vector<std::string> env = workerEnvironment();
    std::vector<char*> argv = pointersTo(args);
    std::vector<char*> envp = pointersTo(env);
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, s.path.c_str(), &spawn.actions_, &spawn.attributes_, argv.data(), envp.data());
    if (rc != 0) return workerError("fork/exec " + s.path + ": " + errnoText(rc));
    place.keep();  // given back when the worker has been waited for
    return WorkerRun(pid, toWorkerWrite.release(), fromWorkerRead.release());
}

// The emptied run has pid_ -1, so its destructor neither kills the worker nor gives the place back
// a second time.
WorkerRun::WorkerRun(WorkerRun&& other) noexcept
    : pid_(other.pid_), toWorker_(other.toWorker_), fromWorker_(other.fromWorker_) {
    other.pid_ = -1;
    other.toWorker_ = -1;
    other.fromWorker_ = -1;
}

WorkerRun::~WorkerRun() {
    if (pid_ < 0) return;
    kill();
    (void)finish();
}

MaybeError WorkerRun::send(FrameType type, std::string_view payload) {
    if (auto err = writeFrame(toWorker_, type, payload)) return err->wrap("worker");
    return std::nullopt;
}

Expected<WorkerFrame> WorkerRun::next() {
    auto frame = readFrame(fromWorker_);
    if (!frame) return frame.error().wrap("worker");
    return frame;
}

void WorkerRun::kill() {
    // A pid of -1 must not reach ::kill, where it means every process the caller may signal.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void WorkerRun::closePipes() {
    for (int* fd : {&toWorker_, &fromWorker_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

MaybeError WorkerRun::finish() {
    // Closed before the wait: a worker reading its input then sees the end of it, and one blocked
    // on a full output pipe gets an error. Waiting first could leave both sides waiting for each
    // other.
    closePipes();
    if (pid_ < 0) return std::nullopt;
    MaybeError ended = waitForChild(pid_);
    // From here a second finish() or the destructor does nothing more, so the place is given back
    // once per worker.
    pid_ = -1;
    places.give();
    if (ended) return ended->wrap("worker");
    return std::nullopt;
}

}  // namespace korvane
