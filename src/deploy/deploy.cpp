// Installing an application: download, unpack, install script, confirmation by systemd.
#include "deploy/deploy.hpp"

#include "common/process.hpp"
#include "deploy/download.hpp"
#include "runtime/settings.hpp"

namespace korvane::deploy {

namespace {

// The service's own account of why it is not running: the last lines of its journal.
std::string lastJournalLines(const std::string& appName) {
    return runProcess({{"journalctl", "-u", appName, "-n", "30"}, StderrMode::Discard, {}}).output;
}

DeployOutcome deployFailure(Error error, std::string appRepoPath) { return {std::move(error), std::move(appRepoPath)}; }

}  // namespace

DeployOutcome Deploy(const std::string& app, const std::string& /*fileType*/, const std::string& /*cmdType*/,
                     const std::string& fileUrl, const std::string& appName) {
    DownloadOutcome download =
        fileDownload(fileUrl, app, appName,
                     {settings().appRoot, settings().downloadStallSeconds, settings().diskReserveBytes});
    if (!download.placed) {
        procLog.Error.Printf("Download Error: %v\n", download.placed.error());
        return deployFailure(download.placed.error(), download.appRepoPath);
    }

    std::string script = download.placed->path + "/install.sh";
    procLog.Info.Println("Start Deploy: ", script);
    // The script runs in the agent's working directory, with the agent's environment.
    ProcessResult install = runProcess({{"bash", script, appName}, StderrMode::Merge, {}});
    if (install.error) {
        procLog.Error.Println("Fail deploy: ", *install.error, "\n" + install.output);
        return deployFailure(Error{install.output}, download.appRepoPath);
    }
    procLog.Info.Println("End Deploy..");

    auto pid = GetPid(appName);
    if (!pid) return deployFailure(Error{lastJournalLines(appName)}, download.appRepoPath);
    return {AppRecord{appName, *pid, download.placed->size}, download.appRepoPath};
}

}  // namespace korvane::deploy
