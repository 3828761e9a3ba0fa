// Files beneath an application directory: name checks, resolution that never leaves the
// directory, atomic replacement, and the per-file locks of the changes. Internal to the module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane::config {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// A file as the names of a command give it: its application directory, the steps of its name
// below that directory with "." and ".." resolved, and the path that messages show.
struct Target {
    std::string directory;
    std::vector<std::string> steps;
    std::string path;
};

// None when appName is one usable path component, else the reason it is not.
MaybeError checkAppName(const std::string& appName);
// appRoot/appName, once the name has passed checkAppName.
Expected<std::string> applicationDirectory(const std::string& appName);
// Refuses names that leave the application directory or name the directory itself.
Expected<Target> targetOf(const std::string& appName, const std::string& fileName);

// Opens a directory for listing and for resolving names beneath it; errors read
// "open <shownPath>: <reason>".
Expected<Fd> openDirectory(const std::string& directory, const std::string& shownPath);

// Where a resolved file lies: the directory holding it (opened) and its name there. The file
// itself need not exist.
struct Location {
    Fd dir;
    std::string name;
    std::string path;  // for messages
};

enum class FinalLink { Follow, Keep };

// Walks steps from appDir one component at a time without letting the kernel follow a link:
// links are read and followed here, as long as they stay beneath appDir; an absolute link or
// one that climbs above appDir is refused. With FinalLink::Keep a link in the last step is the
// location itself.
Expected<Location> resolveBeneath(int appDir, std::vector<std::string> steps, const std::string& shownPath,
                                  FinalLink finalLink);

// The whole content of a regular file; a directory gives "read <path>: is a directory".
Expected<std::string> readLocation(const Location& location);
// Whether anything, a dangling link included, has the location's name.
bool locationExists(const Location& location);
// Replaces the file atomically: temporary file beside it, fsync, rename. An existing file's mode
// and owner are kept; a new file gets 0644.
MaybeError writeLocation(const Location& location, std::string_view content);

// Serialises the changes of one file inside the agent: held from before the read until after the
// rename. Keyed by the physical directory and the name, so two spellings of one file share it.
class FileLock {
public:
    explicit FileLock(const Location& location);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::string key_;
};

}  // namespace korvane::config
