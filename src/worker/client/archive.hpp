// Unpacking application archives below a directory. The work is the worker's (worker/protocol/frames.hpp):
// libarchive never runs inside the agent.
//
// Extraction works only through descriptors: every entry is written relative to a descriptor of
// the target directory, each path component opened with O_NOFOLLOW, so the process never
// changes its working directory (other commands run at the same time) and no entry can reach
// outside the target: not by "..", not by an absolute path, not by a symbolic link stored
// earlier in the same archive, not by a hard link to a file elsewhere.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "worker/protocol/unpack.hpp"

namespace korvane {

// Unpacks the archive read from archiveFd (a regular file, read from its start) into the
// directory rootFd, in the worker. fileName picks the format. Directories are made 0755, files
// get their stored permission bits (0777 at most), symbolic and hard links are made as links.
// Nothing that exists is overwritten; the first entry that fails stops the unpack, and what was
// written before it stays unless rules.undoOnFailure asks for its removal. What the unpack wrote
// is on the disk when it returns, files and names alike: the target's file system is synced.
// An error of kind WorkerFailed: the unpacking process itself failed (it
// crashed, was killed, exceeded a limit or could not start), so nothing can be said of the
// archive.
MaybeError unpackArchive(int archiveFd, std::string_view fileName, int rootFd, const UnpackRules& rules = {});

}  // namespace korvane
