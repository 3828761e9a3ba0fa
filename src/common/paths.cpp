#include "common/paths.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/text.hpp"

namespace korvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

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

Error systemError(const char* operation, const std::string& path, int err) {
    return Error{std::string(operation) + " " + path + ": " + errnoText(err)};
}

// The names in a directory, read whole before anything is removed from it.
Expected<std::vector<std::string>> directoryNames(int dirFd, const std::string& displayPath) {
    int streamFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (streamFd < 0) return systemError("open", displayPath, errno);
    DIR* stream = ::fdopendir(streamFd);
    if (stream == nullptr) {
        int err = errno;
        ::close(streamFd);
        return systemError("open", displayPath, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(stream);
    if (err != 0) return systemError("readdirent", displayPath, err);
    return names;
}

MaybeError removeDirectoryContents(int dirFd, const std::string& displayPath) {
    auto names = directoryNames(dirFd, displayPath);
    if (!names) return names.error();
    MaybeError firstError;
    for (const std::string& name : *names) {
        MaybeError err = removeTreeAt(dirFd, name, displayPath + "/" + name);
        if (err && !firstError) firstError = std::move(err);
    }
    return firstError;
}

}  // namespace

MaybeError removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath) {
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
    return contentsError ? contentsError : systemError("unlinkat", displayPath, err);
}

}  // namespace korvane
