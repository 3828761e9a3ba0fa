// File-system helpers that work through directory descriptors and never follow a symbolic
// link they did not expect: names that must stay one path component, removal of a tree.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane {

// Owns one descriptor and closes it once.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

// A name that is used as exactly one path component below a fixed directory: not empty,
// not "." or "..", and without "/" or NUL (which the system would cut the path at).
bool isSinglePathComponent(std::string_view name);

// Opens a directory (following a link only in the path given, which the caller trusts) with
// close-on-exec. The error reads "open PATH: reason".
Expected<UniqueFd> openDirectory(const std::string& path);

// Removes `name` in the directory dirFd and, when it is a directory, everything below it,
// as a forced recursive removal does: a missing name counts as removed. Symbolic links are
// removed, never followed. displayPath names `name` in error texts ("unlinkat PATH: reason").
MaybeError removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath);

}  // namespace korvane
