/*
 * Resolves names by hand from an open base directory: resolveBeneath keeps a queue of pending
 * steps and a Walk of the directories entered, and puts a link's target steps at the front of that
 * queue. Tree removal alternates between removeTreeAt and removeDirectoryContents, which lists a
 * directory through directoryNames before deleting from it. FileLock objects meet in one
 * process-wide table under one mutex, where an entry lives as long as someone holds or awaits it.
 */
#include "common/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "common/text.hpp"

namespace korvane {

bool isSinglePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Expected<UniqueFd> openDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error{"open " + path + ": " + errnoText(errno)};
    return UniqueFd(fd);
}

namespace {

// The code is passed in rather than read from errno, since some callers report one of their own,
// such as EISDIR or ELOOP.
Error systemError(const char* operation, const std::string& path, int err) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(err)};
}

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

}  // namespace

std::vector<std::string> pathSteps(std::string_view path) {
    std::vector<std::string> steps;
    size_t start = 0;
    // The bound includes path.size() so that a final slash ends the loop cleanly: "a//b/" gives
    // "a", nothing at index 2, "b", then an empty step at index 5 that is dropped.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) steps.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return steps;
}

namespace {

// The directories entered below the base, innermost last, with their names.
class Walk {
public:
    explicit Walk(int baseFd) : base_(baseFd) {}

    // The base descriptor is borrowed and stays the caller's to close; those in opened_ are owned
    // and close with the walk.
    int current() const { return opened_.empty() ? base_ : opened_.back().get(); }
    bool atBase() const { return opened_.empty(); }
    void enter(int fd, std::string name) {
        opened_.emplace_back(fd);
        names_.push_back(std::move(name));
    }
    // Closes the innermost directory. The walk must not be at its base, so callers check atBase()
    // first.
    void leave() {
        opened_.pop_back();
        names_.pop_back();
    }
    std::string physical(const std::string& last) const {
        std::string path;
        for (const std::string& name : names_) path += name + "/";
        return path + last;
    }

private:
    int base_;
    std::vector<UniqueFd> opened_;
    std::vector<std::string> names_;
};

// The steps a link stands for; refused when its target is absolute or unreadable.
Expected<std::vector<std::string>> linkSteps(int dirFd, const std::string& name, const std::string& shownPath,
                                             std::string_view boundary) {
    char target[4096];
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
    if (n < 0) return systemError("open", shownPath, errno);
    // readlinkat cuts a long target short without saying so, so a full buffer counts as too long;
    // 4095 bytes is the longest target accepted.
    if (static_cast<size_t>(n) == sizeof target) return systemError("open", shownPath, ENAMETOOLONG);
    std::string_view text(target, static_cast<size_t>(n));
    if (text.empty() || text[0] == '/')
        return Error{"open " + shownPath + ": symbolic link leads outside " + std::string(boundary)};
    auto steps = pathSteps(text);
    if (steps.empty()) steps.emplace_back(".");
    return steps;
}

}  // namespace

Expected<Location> resolveBeneath(int baseFd, std::vector<std::string> steps, const std::string& shownPath,
                                  FinalLink finalLink, std::string_view boundary) {
    std::deque<std::string> pending(steps.begin(), steps.end());
    Walk walk(baseFd);
    const auto located = [&](std::string name) -> Expected<Location> {
        // The duplicate lets the Location outlive the walk, which closes its own descriptors, and
        // leaves baseFd untouched.
        int dir = ::fcntl(walk.current(), F_DUPFD_CLOEXEC, 0);
        if (dir < 0) return systemError("open", shownPath, errno);
        // Must come before name is moved into the Location.
        std::string physical = walk.physical(name);
        return Location{UniqueFd(dir), std::move(name), shownPath, std::move(physical)};
    };
    int links = 0;
    while (!pending.empty()) {
        std::string step = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (step == "." || step == "..") {
            if (step == "..") {
                if (walk.atBase())
                    return Error{"open " + shownPath + ": symbolic link leads outside " + std::string(boundary)};
                // Going up returns to the parent descriptor already held instead of asking the
                // kernel for "..", so a directory moved meanwhile cannot lead the walk elsewhere.
                walk.leave();
            }
            if (last) return systemError("open", shownPath, EISDIR);
            continue;
        }
        struct stat st {};
        if (::fstatat(walk.current(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the last step may be missing, which lets a caller create it; a gap earlier in
            // the path is an error.
            if (errno == ENOENT && last) return located(std::move(step));
            return systemError("open", shownPath, errno);
        }
        if (S_ISLNK(st.st_mode) && !(last && finalLink == FinalLink::Keep)) {
            // The count covers the whole walk, so links that point at each other end here, at the
            // 41st.
            if (++links > kMaxLinks) return systemError("open", shownPath, ELOOP);
            auto target = linkSteps(walk.current(), step, shownPath, boundary);
            if (!target) return target.error();
            // The target is resolved from the directory holding the link, before the remaining
            // steps: with "link", "f" pending and link pointing to "../x", the queue becomes "..",
            // "x", "f". If the link was the last step, the last step of its target takes that
            // role.
            pending.insert(pending.begin(), target->begin(), target->end());
            continue;
        }
        if (last) return located(std::move(step));
        // O_NOFOLLOW covers the time since fstatat: a link put in the directory's place fails here
        // instead of being followed.
        int dir = ::openat(walk.current(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return systemError("open", shownPath, errno == ELOOP ? ENOTDIR : errno);
        walk.enter(dir, std::move(step));
    }
    // Reached only when steps was empty from the start, as any other last step returns inside the
    // loop.
    return systemError("open", shownPath, EISDIR);
}

Expected<UniqueFd> openDirectoryBeneath(const std::string& base, const std::string& name, const std::string& shownPath,
                                        std::string_view boundary) {
    auto baseDir = openDirectory(base);
    if (!baseDir) return baseDir.error();
    auto location = resolveBeneath(baseDir->get(), {name}, shownPath, FinalLink::Follow, boundary);
    if (!location) return location.error();
    // O_NOFOLLOW: a link put in the directory's place since it was resolved is not followed.
    int fd = ::openat(location->dir.get(), location->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return systemError("open", shownPath, errno == ELOOP ? ENOTDIR : errno);
    return UniqueFd(fd);
}

Expected<std::vector<std::string>> directoryNames(int dirFd, const std::string& displayPath) {
    // closedir will close the descriptor given to fdopendir, so the stream gets a copy and dirFd
    // stays open for the caller.
    int streamFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (streamFd < 0) return systemError("open", displayPath, errno);
    DIR* stream = ::fdopendir(streamFd);
    if (stream == nullptr) {
        int err = errno;
        ::close(streamFd);
        return systemError("open", displayPath, err);
    }
    // The copy shares its position with dirFd, which an earlier listing may have moved.
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(stream);
    if (err != 0) return systemError("readdirent", displayPath, err);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

MaybeError removeDirectoryContents(int dirFd, const std::string& displayPath) {
    auto names = directoryNames(dirFd, displayPath);
    if (!names) return names.error();
    MaybeError firstError;
    for (const std::string& name : *names) {
        // A failure does not stop the loop: the other entries are still removed, and the first
        // error is the one reported.
        MaybeError err = removeTreeAt(dirFd, name, displayPath + "/" + name);
        if (err && !firstError) firstError = std::move(err);
    }
    return firstError;
}

}  // namespace

MaybeError removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath) {
    // Trying unlink first handles files and links without a stat. EISDIR, or EPERM as POSIX has
    // it, suggests a directory and leads on to the recursive part.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    if (errno != EISDIR && errno != EPERM) return systemError("unlinkat", displayPath, errno);

    // O_NOFOLLOW: a directory that was swapped for a link meanwhile is not entered.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return systemError("openat", displayPath, errno);
    }
    UniqueFd dir(fd);
    MaybeError contentsError = removeDirectoryContents(dir.get(), displayPath);
    dir.reset();
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return contentsError;
    int err = errno;
    // An error from the contents wins, since the directory failing to go is then usually just its
    // consequence.
    return contentsError ? contentsError : systemError("unlinkat", displayPath, err);
}

namespace {

// A flag under the table's mutex rather than a timed mutex: a timed wait on a mutex uses
// pthread_mutex_clocklock, which the thread sanitizer of GCC 12 does not see, so it took every
// unlock for a fault.
struct LockEntry {
    std::condition_variable released;
    bool taken = false;
    // Counts the holder and the waiters alike: one holder with two threads waiting makes 3.
    int users = 0;
};

std::mutex& lockTableMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, LockEntry>& lockTable() {
    static std::map<std::string, LockEntry> table;
    return table;
}

// Device and inode identify the directory however it was reached, giving a key such as
// "2049:131/app.conf". If fstat fails, the descriptor's number takes their place.
std::string lockKey(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return "fd" + std::to_string(dirFd) + "/" + name;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
}

// Drops one user of an entry, and the entry with its last user; the table's mutex is held.
void dropUser(std::map<std::string, LockEntry>::iterator entry) {
    if (--entry->second.users == 0) lockTable().erase(entry);
}

}  // namespace

FileLock::FileLock(int dirFd, const std::string& name, std::chrono::milliseconds patience)
    : key_(lockKey(dirFd, name)) {
    std::unique_lock<std::mutex> guard(lockTableMutex());
    auto entry = lockTable().try_emplace(key_).first;
    // The entry stays in the table while this user counts, so it outlives the wait.
    ++entry->second.users;
    LockEntry& lock = entry->second;
    // The condition is tested before any waiting, so a free lock is taken at once even with zero
    // patience. The wait releases the table's mutex, so other locks can be taken and released
    // meanwhile.
    held_ = lock.released.wait_for(guard, patience, [&lock] { return !lock.taken; });
    if (held_) lock.taken = true;
    else dropUser(entry);
}

FileLock::~FileLock() {
    // A lock that was not obtained already dropped its user in the constructor and must not touch
    // the entry again.
    if (!held_) return;
    std::lock_guard<std::mutex> guard(lockTableMutex());
    auto entry = lockTable().find(key_);
    entry->second.taken = false;
    // Notifying comes before dropUser, which may destroy the entry and its condition variable.
    // Waking one waiter is enough, as only one can take the lock.
    entry->second.released.notify_one();
    dropUser(entry);
}

}  // namespace korvane
