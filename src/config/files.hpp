// Files beneath an application directory: name checks, the application directory opened without
// leaving the application root, reading and atomic replacement. Internal to the module; the
// resolution of names beneath a directory and the per-file locks are common/paths'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/paths.hpp"

namespace korvane::config {

// Where the module works and how much of a file it reads: taken from the settings once, at the
// top of each operation, and handed down from there.
struct Tree {
    std::string appRoot;  // the application root; every application directory lies directly below it
    size_t maxFileBytes;  // a configuration file larger than this is not read
    size_t readBackMaxBytes = SIZE_MAX;  // one read-back reads at most this much of all its files
};

// The tree of the process-wide settings (appRoot, configMaxFileBytes, readBackMaxBytes).
Tree treeFromSettings();

// A file as the names of a command give it: its application directory, the steps of its name
// below that directory with "." and ".." resolved, and the path that messages show.
struct Target {
    std::string appName;
    std::vector<std::string> steps;
    std::string path;
};

// None when appName is one usable path component, else the reason it is not.
MaybeError checkAppName(const std::string& appName);
// appRoot/appName, once the name has passed checkAppName.
Expected<std::string> applicationDirectory(const Tree& tree, const std::string& appName);
// Refuses names that leave the application directory or name the directory itself.
Expected<Target> targetOf(const Tree& tree, const std::string& appName, const std::string& fileName);

// Opens the application directory for listing and for resolving names beneath it. A link in its
// place is followed only while it stays beneath the application root; errors read
// "open <shownPath>: <reason>".
Expected<UniqueFd> openApplicationDirectory(const Tree& tree, const std::string& appName,
                                            const std::string& shownPath);

// Resolves a file's steps beneath its opened application directory (resolveBeneath): a link
// that leaves the directory is refused.
Expected<Location> resolveInApplication(int appDir, std::vector<std::string> steps, const std::string& shownPath,
                                        FinalLink finalLink);

// The whole content of a regular file; a directory gives "read <path>: is a directory", a file
// larger than tree.maxFileBytes "read <path>: file larger than N bytes". A read-back passes what
// is left of its tree.readBackMaxBytes, which the content read is taken from; a file larger than
// that gives "read <path>: the files read back take more than N bytes in all".
Expected<std::string> readLocation(const Tree& tree, const Location& location, size_t* readBackLeft = nullptr);
// Whether anything, a dangling link included, has the location's name.
bool locationExists(const Location& location);
// Replaces the file atomically: temporary file beside it, fsync, rename. An existing file's mode
// and owner are kept; a new file gets 0644.
MaybeError writeLocation(const Location& location, std::string_view content);

}  // namespace korvane::config
