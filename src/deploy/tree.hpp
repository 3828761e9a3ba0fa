// Inside the deploy module: the application tree below the application root. An application
// appears there whole or not at all, and its directory is found again without leaving the root.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane::deploy {

// Names below the root that begin with this are the agent's own; no application, archive
// directory or archive file may take one.
inline constexpr std::string_view kAgentPrefix = ".korvane-";
// The staging directories of first installations, removed whenever a deployment of their
// application starts.
inline constexpr std::string_view kStagingPrefix = ".korvane-staging-";
// The archive files being downloaded, emptied whenever a deployment of that archive file name
// starts and removed when it ends. A private name, so that an archive's name never meets an
// application's.
inline constexpr std::string_view kDownloadPrefix = ".korvane-download-";

// How long a deployment waits for another that uses the same archive file or stages the same
// application: the other's download has no limit of its own beyond its stall limit, so the wait
// gets one, long enough for a large archive over a slow link.
inline constexpr std::chrono::minutes kDeploymentLockPatience{30};

// ".korvane-staging-<appName>".
std::string stagingName(const std::string& appName);
// ".korvane-download-<fileName>".
std::string downloadName(const std::string& fileName);

// A downloaded archive and where its application goes.
struct Placement {
    int rootFd;                   // the application root, opened
    const std::string& root;      // its path, for messages
    int archiveFd;                // the archive, read from its start
    const std::string& fileName;  // the archive's own name, which picks its format
    const std::string& app;       // the directory the archive holds
    const std::string& appName;   // the application directory it becomes
};

// Unpacks the archive and moves its directory `app` to `appName`. A first installation (no
// `appName` yet) is unpacked into its staging directory, synced, and renamed into place once
// complete (never over anything that appeared there meanwhile: that fails the deployment), and
// the rename is synced too. Over an installed application only the archive's directory `app` is
// unpacked, into `appName` (an entry elsewhere fails the unpack), and nothing that exists is replaced; a failure there takes away what
// the unpack created and fails the deployment, except an entry that meets an existing file: then
// the earlier install script runs again. A failed unpack is logged as "Unzip error: "; a
// first installation's fails the deployment when it left half an application or the unpacking
// process itself failed, else the deployment goes on to find no install script.
MaybeError placeApplication(const Placement& placement);

// The application directory as a path through no symbolic link: a link in its place is followed
// only while it stays below the root; one that leads out is refused.
Expected<std::string> applicationPath(int rootFd, const std::string& root, const std::string& appName);

// The error of a deployment that waited kDeploymentLockPatience for path.
Error lockTimeout(const std::string& path);

}  // namespace korvane::deploy
