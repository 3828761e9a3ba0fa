// Application management: installing an application from an archive named by URL, and the
// control of its systemd service by name.
//
// Layout: every application lives in its own directory directly below settings().appRoot;
// its unit file is settings().unitDir/<name>.service, put there by its install script. Each
// operation reads these once, at its start, and hands them down.
//
// Every operation runs on the calling command's thread and waits there for its downloads and
// child processes without a time limit; nothing here keeps state between calls, so any number
// of operations may run at once, also on the same application. Deployments alone take turns
// where they would share a file: those naming one archive file, and those staging one
// application (kDeploymentLockPatience bounds the wait).
//
// The application directory is reached through no symbolic link that leaves the root: a link in
// its place (an earlier archive may leave one beside its own directory) is followed only while
// it stays below the root, and the install script of one that leads out never runs.
// systemctl, journalctl and bash are found on PATH and run without a shell, with the
// application name as one argument after "--" where the program reads options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "runtime/log.hpp"

namespace korvane::deploy {

// What a successful application operation gives back. size is set by Deploy only: the byte
// count of the downloaded archive.
struct AppRecord {
    std::string name;
    int64_t pid = -1;
    std::optional<int64_t> size;
};

// What Deploy gives back: the installed application's record (name, pid and size) or why there
// is none, and beside it the archive's repository path, which is reported either way.
struct DeployOutcome {
    Expected<AppRecord> installed;
    std::string appRepoPath;  // "<app>:<archive name up to its first '.'>", once known
};

// Downloads fileUrl into the application root, unpacks it there, moves directory `app` to
// `appName` (a first installation appears whole or not at all, and is on the disk before it
// appears; an upgrade that fails leaves the installed application as it was), runs
// `bash <appName>/install.sh <appName>` and confirms that the service has a main process.
// fileType and cmdType take no part: the archive's name picks its format. A failure's error holds
// the script's output or the service's last journal lines where those explain it.
DeployOutcome Deploy(const std::string& app, const std::string& fileType, const std::string& cmdType,
                     const std::string& fileUrl, const std::string& appName);

// systemctl start, then GetPid: the record holds the main process id.
Expected<AppRecord> Start(const std::string& name);
// systemctl stop: the record's pid is -1.
Expected<AppRecord> Stop(const std::string& name);
// Removes the application directory (never following links), disables and stops the service
// and removes its unit file; each step's failure is only logged. Fails only for a name that
// is not one path component, before touching anything.
Expected<AppRecord> Delete(const std::string& name);
// The service's main process id from systemd; "Not found process" when it has none.
Expected<int64_t> GetPid(const std::string& name);

}  // namespace korvane::deploy
