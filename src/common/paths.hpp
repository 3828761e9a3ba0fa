// File-system helpers that work through directory descriptors and never follow a symbolic
// link they did not expect: names that must stay one path component, resolution of names that
// must stay beneath a directory, removal of a tree, and the per-file locks of the agent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace korvane {

// A name that is used as exactly one path component below a fixed directory: not empty,
// not "." or "..", and without "/" or NUL (which the system would cut the path at).
bool isSinglePathComponent(std::string_view name);

// Opens a directory (following a link only in the path given, which the caller trusts) with
// close-on-exec. The error reads "open PATH: reason".
Expected<UniqueFd> openDirectory(const std::string& path);

// The steps of a relative path, split at its slashes; empty steps ("a//b", a final "/") drop out.
std::vector<std::string> pathSteps(std::string_view path);

// Where a name resolved beneath a base directory lies: the directory holding it (opened) and its
// name there. The named entry itself need not exist.
struct Location {
    UniqueFd dir;
    std::string name;
    std::string path;      // as the caller showed it, for messages
    std::string physical;  // the path from the base with every link replaced by its target ("sub/file")
};

enum class FinalLink { Follow, Keep };

// Walks steps from baseFd one component at a time without letting the kernel follow a link:
// links are read and followed here, as long as they stay beneath the base; an absolute link or
// one that climbs above the base is refused ("open <shownPath>: symbolic link leads outside
// <boundary>"). With FinalLink::Keep a link in the last step is the location itself. Other errors
// read "open <shownPath>: <reason>"; steps that end at the base itself are "is a directory".
Expected<Location> resolveBeneath(int baseFd, std::vector<std::string> steps, const std::string& shownPath,
                                  FinalLink finalLink, std::string_view boundary);

// Opens the directory `name` (one path component) names beneath the directory `base`, whose own
// path is trusted: a link there is followed only while it stays beneath `base`. Errors read
// "open <shownPath>: <reason>".
Expected<UniqueFd> openDirectoryBeneath(const std::string& base, const std::string& name, const std::string& shownPath,
                                        std::string_view boundary);

// The names in the directory dirFd, "." and ".." left out, sorted by their bytes. The directory
// is read whole before the caller acts on any name. Errors read "open <displayPath>: <reason>"
// and "readdirent <displayPath>: <reason>".
Expected<std::vector<std::string>> directoryNames(int dirFd, const std::string& displayPath);

// Removes `name` in the directory dirFd and, when it is a directory, everything below it,
// as a forced recursive removal does: a missing name counts as removed. Symbolic links are
// removed, never followed. displayPath names `name` in error texts ("unlinkat PATH: reason").
MaybeError removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath);

// Serialises the users of one file inside the agent (the writers of a configuration file, the
// deployments that share an archive file or an application's staging directory) until it goes
// out of scope. Keyed by the physical directory and the name, so two spellings of one file share
// it. The wait ends after `patience`; held() then says false and the caller gives up.
class FileLock {
public:
    FileLock(int dirFd, const std::string& name, std::chrono::milliseconds patience);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return held_; }

private:
    std::string key_;
    bool held_ = false;
};

}  // namespace korvane
