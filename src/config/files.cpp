#include "config/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "runtime/settings.hpp"

namespace korvane::config {

namespace {

constexpr const char* kApplicationDirectory = "the application directory";
constexpr const char* kApplicationRoot = "the application root";

Error systemError(std::string_view operation, const std::string& path, int err) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(err)};
}

}  // namespace

Tree treeFromSettings() { return {settings().appRoot, settings().configMaxFileBytes, settings().readBackMaxBytes}; }

MaybeError checkAppName(const std::string& appName) {
    if (!isSinglePathComponent(appName)) return Error{"invalid application name \"" + appName + "\""};
    return std::nullopt;
}

Expected<std::string> applicationDirectory(const Tree& tree, const std::string& appName) {
    if (auto err = checkAppName(appName)) return *err;
    return tree.appRoot + "/" + appName;
}

Expected<Target> targetOf(const Tree& tree, const std::string& appName, const std::string& fileName) {
    auto directory = applicationDirectory(tree, appName);
    if (!directory) return directory.error();
    const Error refused{"invalid file name \"" + fileName +
                        "\": it does not name a file inside the application directory"};
    if (fileName.find('\0') != std::string::npos) return refused;
    std::vector<std::string> steps;
    for (std::string& step : pathSteps(fileName)) {
        if (step == ".") continue;
        if (step == "..") {
            if (steps.empty()) return refused;
            steps.pop_back();
            continue;
        }
        steps.push_back(std::move(step));
    }
    if (steps.empty()) return refused;
    return Target{appName, std::move(steps), *directory + "/" + fileName};
}

Expected<UniqueFd> openApplicationDirectory(const Tree& tree, const std::string& appName,
                                            const std::string& shownPath) {
    if (auto err = checkAppName(appName)) return *err;
    return openDirectoryBeneath(tree.appRoot, appName, shownPath, kApplicationRoot);
}

Expected<Location> resolveInApplication(int appDir, std::vector<std::string> steps, const std::string& shownPath,
                                        FinalLink finalLink) {
    return resolveBeneath(appDir, std::move(steps), shownPath, finalLink, kApplicationDirectory);
}

Expected<std::string> readLocation(const Tree& tree, const Location& location, size_t* readBackLeft) {
    // O_NOFOLLOW: a link put in the file's place since it was resolved is not followed.
    // O_NONBLOCK: a FIFO under a configuration name must not hold the command forever.
    int raw = ::openat(location.dir.get(), location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return systemError("open", location.path, errno);
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return systemError("read", location.path, errno);
    if (S_ISDIR(st.st_mode)) return systemError("read", location.path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error{"read " + location.path + ": not a regular file"};
    // A tiny archive can unpack to a sparse file of gigabytes; read whole, it would hold the
    // agent's memory on every read-back of the application.
    // A read-back holds what it reads of all the files at once, until its answer is sent.
    const bool readBackBound = readBackLeft != nullptr && *readBackLeft < tree.maxFileBytes;
    const size_t maxBytes = readBackBound ? *readBackLeft : tree.maxFileBytes;
    const auto tooLarge = [&] {
        if (readBackBound)
            return Error{"read " + location.path + ": the files read back take more than " +
                         std::to_string(tree.readBackMaxBytes) + " bytes in all"};
        return Error{"read " + location.path + ": file larger than " + std::to_string(maxBytes) + " bytes"};
    };
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError("read", location.path, errno);
        if (n == 0) {
            if (readBackLeft) *readBackLeft -= content.size();
            return content;
        }
        // The file may have grown since fstat.
        if (static_cast<size_t>(n) > maxBytes - content.size()) return tooLarge();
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

// Fills, syncs and closes the temporary file with the old file's mode and owner.
MaybeError fillTemporary(UniqueFd fd, std::string_view content, const struct stat* old, const std::string& path) {
    if (int err = writeFully(fd.get(), content)) return systemError("write", path, err);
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
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temporary = temporaryName();
        int raw = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return systemError("open", location.path, errno);
        fd = UniqueFd(raw);
    }
    if (!fd.valid()) return systemError("open", location.path, EEXIST);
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

}  // namespace korvane::config
