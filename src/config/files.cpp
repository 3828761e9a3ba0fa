#include "config/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "runtime/settings.hpp"

namespace korvane::config {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

Error systemError(std::string_view operation, const std::string& path, int err) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(err)};
}

std::vector<std::string> splitSteps(std::string_view name) {
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        if (slash > start) steps.emplace_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    return steps;
}

}  // namespace

MaybeError checkAppName(const std::string& appName) {
    // A NUL would cut the path short where the kernel reads it.
    if (appName.empty() || appName == "." || appName == ".." ||
        appName.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return Error{"invalid application name \"" + appName + "\""};
    return std::nullopt;
}

Expected<std::string> applicationDirectory(const std::string& appName) {
    if (auto err = checkAppName(appName)) return *err;
    return settings().appRoot + "/" + appName;
}

Expected<Target> targetOf(const std::string& appName, const std::string& fileName) {
    auto directory = applicationDirectory(appName);
    if (!directory) return directory.error();
    const Error refused{"invalid file name \"" + fileName +
                        "\": it does not name a file inside the application directory"};
    if (fileName.find('\0') != std::string::npos) return refused;
    std::vector<std::string> steps;
    for (std::string& step : splitSteps(fileName)) {
        if (step == ".") continue;
        if (step == "..") {
            if (steps.empty()) return refused;
            steps.pop_back();
            continue;
        }
        steps.push_back(std::move(step));
    }
    if (steps.empty()) return refused;
    return Target{*directory, std::move(steps), *directory + "/" + fileName};
}

Expected<Fd> openDirectory(const std::string& directory, const std::string& shownPath) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return systemError("open", shownPath, errno);
    return Fd(fd);
}

Expected<Location> resolveBeneath(int appDir, std::vector<std::string> steps, const std::string& shownPath,
                                  FinalLink finalLink) {
    std::deque<std::string> pending(steps.begin(), steps.end());
    std::vector<Fd> opened;  // the directories entered below appDir, innermost last
    const auto current = [&] { return opened.empty() ? appDir : opened.back().get(); };
    const auto located = [&](std::string name) -> Expected<Location> {
        int dir = ::fcntl(current(), F_DUPFD_CLOEXEC, 0);
        if (dir < 0) return systemError("open", shownPath, errno);
        return Location{Fd(dir), std::move(name), shownPath};
    };
    int links = 0;
    while (!pending.empty()) {
        std::string step = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (step == "." || step == "..") {
            if (step == "..") {
                if (opened.empty())
                    return Error{"open " + shownPath + ": symbolic link leads outside the application directory"};
                opened.pop_back();
            }
            if (last) return systemError("open", shownPath, EISDIR);
            continue;
        }
        struct stat st {};
        if (::fstatat(current(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) return located(std::move(step));
            return systemError("open", shownPath, errno);
        }
        if (S_ISLNK(st.st_mode) && !(last && finalLink == FinalLink::Keep)) {
            if (++links > kMaxLinks) return systemError("open", shownPath, ELOOP);
            char target[4096];
            ssize_t n = ::readlinkat(current(), step.c_str(), target, sizeof target);
            if (n < 0) return systemError("open", shownPath, errno);
            if (static_cast<size_t>(n) == sizeof target) return systemError("open", shownPath, ENAMETOOLONG);
            std::string_view text(target, static_cast<size_t>(n));
            if (text.empty() || text[0] == '/')
                return Error{"open " + shownPath + ": symbolic link leads outside the application directory"};
            auto linkSteps = splitSteps(text);
            if (linkSteps.empty()) linkSteps.emplace_back(".");
            pending.insert(pending.begin(), linkSteps.begin(), linkSteps.end());
            continue;
        }
        if (last) return located(std::move(step));
        int dir = ::openat(current(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return systemError("open", shownPath, errno == ELOOP ? ENOTDIR : errno);
        opened.emplace_back(dir);
    }
    return systemError("open", shownPath, EISDIR);
}

Expected<std::string> readLocation(const Location& location) {
    // O_NOFOLLOW: a link put in the file's place since it was resolved is not followed.
    // O_NONBLOCK: a FIFO under a configuration name must not hold the command forever.
    int raw = ::openat(location.dir.get(), location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return systemError("open", location.path, errno);
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return systemError("read", location.path, errno);
    if (S_ISDIR(st.st_mode)) return systemError("read", location.path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error{"read " + location.path + ": not a regular file"};
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError("read", location.path, errno);
        if (n == 0) return content;
        content.append(buf, static_cast<size_t>(n));
    }
}

bool locationExists(const Location& location) {
    struct stat st {};
    return ::fstatat(location.dir.get(), location.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// A name no configuration listing picks up (its last part is "tmp") and no other writer uses.
std::string temporaryName() {
    static std::atomic<uint64_t> counter{0};
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char name[64];
    std::snprintf(name, sizeof name, ".korvane-%d-%llx-%llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(now));
    return name;
}

MaybeError writeAll(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError("write", path, errno);
        content.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

// Fills, syncs and closes the temporary file with the old file's mode and owner.
MaybeError fillTemporary(Fd fd, std::string_view content, const struct stat* old, const std::string& path) {
    if (auto err = writeAll(fd.get(), content, path)) return err;
    const mode_t mode = old ? (old->st_mode & 07777) : 0644;
    if (::fchmod(fd.get(), mode) != 0) return systemError("chmod", path, errno);
    if (old) {
        // Best effort: an agent without the right to give files away still writes the content.
        [[maybe_unused]] int ignored = ::fchown(fd.get(), old->st_uid, old->st_gid);
    }
    if (::fsync(fd.get()) != 0) return systemError("sync", path, errno);
    if (::close(fd.release()) != 0) return systemError("close", path, errno);
    return std::nullopt;
}

}  // namespace

MaybeError writeLocation(const Location& location, std::string_view content) {
    const int dir = location.dir.get();
    struct stat old {};
    const bool existing =
        ::fstatat(dir, location.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    std::string temporary;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temporary = temporaryName();
        int raw = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return systemError("open", location.path, errno);
        fd = Fd(raw);
    }
    if (fd.get() < 0) return systemError("open", location.path, EEXIST);
    MaybeError err = fillTemporary(std::move(fd), content, existing ? &old : nullptr, location.path);
    if (!err && ::renameat(dir, temporary.c_str(), dir, location.name.c_str()) != 0)
        err = systemError("rename", location.path, errno);
    if (err) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return err;
    }
    // The rename itself reaches the disk with the directory; the content already has.
    ::fsync(dir);
    return std::nullopt;
}

namespace {

struct LockEntry {
    std::mutex mutex;
    int users = 0;
};

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, LockEntry>& lockTable() {
    static std::map<std::string, LockEntry> table;
    return table;
}

std::string lockKey(const Location& location) {
    struct stat st {};
    if (::fstat(location.dir.get(), &st) != 0) return location.path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + location.name;
}

}  // namespace

FileLock::FileLock(const Location& location) : key_(lockKey(location)) {
    LockEntry* entry;
    {
        std::lock_guard<std::mutex> guard(tableMutex());
        entry = &lockTable()[key_];
        ++entry->users;
    }
    entry->mutex.lock();
}

FileLock::~FileLock() {
    std::lock_guard<std::mutex> guard(tableMutex());
    auto found = lockTable().find(key_);
    found->second.mutex.unlock();
    if (--found->second.users == 0) lockTable().erase(found);
}

}  // namespace korvane::config
