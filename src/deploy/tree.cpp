// The application tree: an unpacked application put in its place, and its directory found again
// without leaving the application root.
#include "deploy/tree.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "deploy/deploy.hpp"
#include "worker/client/archive.hpp"

namespace korvane::deploy {
namespace {

constexpr const char* kApplicationRoot = "the application root";

bool entryExists(int dirFd, const std::string& name) {
    struct stat info {};
    return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void removeLogged(int rootFd, const std::string& name, const std::string& path) {
    if (auto err = removeTreeAt(rootFd, name, path)) procLog.Error.Println("Unzip error: ", *err);
}

// Over an installed application the archive unpacks into the root itself: nothing that exists is
// overwritten, and the application's own install script runs again.
MaybeError unpackOverInstalled(const Placement& p) {
    const bool appExisted = entryExists(p.rootFd, p.app);
    if (MaybeError unpacked = unpackArchive(p.archiveFd, p.fileName, p.rootFd)) {
        procLog.Error.Println("Unzip error: ", *unpacked);
        // A directory this unpack made and could not finish (a full disk, a damaged archive)
        // holds half an application whose install script may well run: it goes, and the
        // deployment fails. A directory that was there before stays and the deployment goes on,
        // unless the unpacking process itself failed: then nothing is known of what it did.
        const bool halfMade = !appExisted && entryExists(p.rootFd, p.app);
        if (halfMade) removeLogged(p.rootFd, p.app, p.root + "/" + p.app);
        if (halfMade || unpacked->kind == ErrorKind::WorkerFailed) return unpacked->wrap("unpack " + p.fileName);
    }
    ::renameat(p.rootFd, p.app.c_str(), p.rootFd, p.appName.c_str());  // may fail: see Deploy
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
    if (MaybeError unpacked = unpackArchive(p.archiveFd, p.fileName, stagingDir.get())) {
        procLog.Error.Println("Unzip error: ", *unpacked);
        // Half an application fails the deployment, and so does a failed unpacking process; an
        // archive that made no directory of that name goes on to its missing install script, as
        // an archive of another shape does.
        if (unpacked->kind == ErrorKind::WorkerFailed || entryExists(stagingDir.get(), p.app))
            result = unpacked->wrap("unpack " + p.fileName);
    } else {
        ::renameat(stagingDir.get(), p.app.c_str(), p.rootFd, p.appName.c_str());  // may fail: see Deploy
    }
    stagingDir.reset();
    removeLogged(p.rootFd, staging, stagingPath);
    return result;
}

}  // namespace

std::string stagingName(const std::string& appName) { return std::string(kStagingPrefix) + appName; }

MaybeError placeApplication(const Placement& p) {
    const std::string staging = stagingName(p.appName);
    // Deployments of one application take turns here: each clears and fills the same staging
    // directory, and decides from what it finds whether this is a first installation.
    FileLock lock(p.rootFd, staging, kDeploymentLockPatience);
    if (!lock.held()) return lockTimeout(p.root + "/" + staging);
    // What a deployment killed half way left behind.
    if (auto err = removeTreeAt(p.rootFd, staging, p.root + "/" + staging)) return err;
    if (entryExists(p.rootFd, p.appName)) return unpackOverInstalled(p);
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
