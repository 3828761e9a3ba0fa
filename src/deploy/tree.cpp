// The application tree: an unpacked application put in its place, and its directory found again
// without leaving the application root.
#include "deploy/tree.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "deploy/deploy.hpp"
#include "worker/client/archive.hpp"

namespace korvane::deploy {
namespace {

constexpr const char* kApplicationRoot = "the application root";

// The type bits of the entry itself (a link is not followed); absent when there is none.
std::optional<mode_t> entryType(int dirFd, const std::string& name) {
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info.st_mode & S_IFMT;
}

bool entryExists(int dirFd, const std::string& name) { return entryType(dirFd, name).has_value(); }

bool isDirectoryOfItsOwn(int dirFd, const std::string& name) { return entryType(dirFd, name) == S_IFDIR; }

void removeLogged(int rootFd, const std::string& name, const std::string& path) {
    if (auto err = removeTreeAt(rootFd, name, path)) procLog.Error.Println("Unzip error: ", *err);
}

// Over an installed application only the archive's directory `app` is unpacked, into the
// application's own directory `appName`: nothing that exists is overwritten. A failed unpack takes away
// what it created (a file cut short by a full disk, new directories), so the installed
// application is as it was. An entry that meets an installed file is how a deployment of an
// installed application without a delete first goes: the earlier install script runs again.
// Any other failure is the deployment's.
MaybeError unpackOverInstalled(const Placement& p) {
    MaybeError unpacked = unpackArchive(p.archiveFd, p.fileName, p.rootFd, UnpackRules{p.app, true, p.appName});
    if (!unpacked) return std::nullopt;
    procLog.Error.Println("Unzip error: ", *unpacked);
    if (unpacked->kind == ErrorKind::Exists) return std::nullopt;
    return unpacked->wrap("unpack " + p.fileName);
}

// Puts the staged directory in place under the application's name, over nothing: a name that
// appeared since the deployment found it free (another deployment's archive may hold an entry of
// that name) is never replaced, and fails the deployment. A staged archive that holds no
// directory `app` moves nothing and goes on to its missing install script.
MaybeError moveIntoPlace(const Placement& p, int stagingFd, const std::string& stagingPath) {
    int moved = ::renameat2(stagingFd, p.app.c_str(), p.rootFd, p.appName.c_str(), RENAME_NOREPLACE);
    // A file system without RENAME_NOREPLACE: a plain rename still never replaces a directory
    // that holds anything, nor puts a directory over a file or a link.
    if (moved != 0 && errno == EINVAL) moved = ::renameat(stagingFd, p.app.c_str(), p.rootFd, p.appName.c_str());
    if (moved != 0) {
        if (errno == ENOENT) return std::nullopt;
        return Error{"rename " + stagingPath + "/" + p.app + " " + p.root + "/" + p.appName + ": " + errnoText(errno)};
    }
    // The rename reaches the disk with the root directory; the tree it moved already has.
    if (::fsync(p.rootFd) != 0) return Error{"sync " + p.root + ": " + errnoText(errno)};
    return std::nullopt;
}

// A first installation unpacks into its staging directory and is renamed into place whole, so
// an agent killed half way never leaves half an application under the application's name. What
// else the archive holds beside its directory stays in the staging directory and goes with it.
MaybeError unpackFirstInstallation(const Placement& p, const std::string& staging) {
    const std::string stagingPath = p.root + "/" + staging;
    if (::mkdirat(p.rootFd, staging.c_str(), 0700) != 0) return Error{"mkdir " + stagingPath + ": " + errnoText(errno)};
    int raw = ::openat(p.rootFd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        Error err{"open " + stagingPath + ": " + errnoText(errno)};
        removeLogged(p.rootFd, staging, stagingPath);
        return err;
    }
    UniqueFd stagingDir(raw);
    MaybeError result;
    // The unpack syncs the file system before it reports, so the tree is on the disk before the
    // rename makes it the application.
    if (MaybeError unpacked = unpackArchive(p.archiveFd, p.fileName, stagingDir.get())) {
        procLog.Error.Println("Unzip error: ", *unpacked);
        // Half an application fails the deployment, and so does a failed unpacking process; an
        // archive that made no directory of that name goes on to its missing install script, as
        // an archive of another shape does.
        if (unpacked->kind == ErrorKind::WorkerFailed || entryExists(stagingDir.get(), p.app))
            result = unpacked->wrap("unpack " + p.fileName);
    } else {
        result = moveIntoPlace(p, stagingDir.get(), stagingPath);
    }
    stagingDir.reset();
    removeLogged(p.rootFd, staging, stagingPath);
    return result;
}

}  // namespace

std::string stagingName(const std::string& appName) { return std::string(kStagingPrefix) + appName; }

std::string downloadName(const std::string& fileName) { return std::string(kDownloadPrefix) + fileName; }

MaybeError placeApplication(const Placement& p) {
    const std::string staging = stagingName(p.appName);
    // Deployments of one application take turns here: each clears and fills the same staging
    // directory, and decides from what it finds whether this is a first installation.
    FileLock lock(p.rootFd, staging, kDeploymentLockPatience);
    if (!lock.held()) return lockTimeout(p.root + "/" + staging);
    // What a deployment killed half way left behind.
    if (auto err = removeTreeAt(p.rootFd, staging, p.root + "/" + staging)) return err;
    if (entryExists(p.rootFd, p.appName)) {
        // A link in the application's place that leads out of the root is refused before anything is unpacked.
        if (auto path = applicationPath(p.rootFd, p.root, p.appName); !path) return path.error();
        // A link to another application (or a file) is no application of its own to upgrade.
        if (!isDirectoryOfItsOwn(p.rootFd, p.appName))
            return Error{"unpack " + p.fileName + ": " + p.root + "/" + p.appName + " is not an application directory of its own"};
        return unpackOverInstalled(p);
    }
    return unpackFirstInstallation(p, staging);
}

Expected<std::string> applicationPath(int rootFd, const std::string& root, const std::string& appName) {
    auto location = resolveBeneath(rootFd, {appName}, root + "/" + appName, FinalLink::Follow, kApplicationRoot);
    if (!location) return location.error();
    return root + "/" + location->physical;
}

Error lockTimeout(const std::string& path) {
    return Error{"wait for " + path + ": another deployment has used it for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDeploymentLockPatience).count()) +
                 " s"};
}

}  // namespace korvane::deploy
