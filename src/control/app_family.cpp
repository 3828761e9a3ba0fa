// The application families: "deploy", "delete", "appStart", "appStop" and "pid".
#include "control/family.hpp"
#include "deploy/deploy.hpp"

namespace korvane::control {

// Only the URL and the file type are required; an empty AppName passes here and goes on to
// deploy::Deploy.
static bool checkDeploy(const CmdDeploy& r) { return !r.FileUrl.empty() && !r.FileType.empty(); }
static bool checkDelete(const CmdDelete& r) { return !r.AppName.empty(); }

// "delete", "appStart" and "appStop" report alike: on success the record's name as the
// message and its pid, on failure the operation's error with pid -1.
static ControlResult serviceResult(const Command& c, const std::string& appName,
                                   const Expected<deploy::AppRecord>& outcome) {
    // appName echoes the name the command asked for, while on success the message takes the name
    // held in the record.
    ResultFields fields{.appName = appName, .error = errorOf(outcome), .subCommand = c.envelope.CmdType,
                        .command = "deploy"};
    if (outcome) {
        fields.message = outcome->name;
        fields.pid = outcome->pid;
    }
    return {c.result(std::move(fields)), std::nullopt};
}

ControlResult controlDeploy(const Command& c) {
    auto r = readPayload<CmdDeploy>(c);
    if (!checkDeploy(r)) return {c.formError(), std::nullopt};
    deploy::DeployOutcome outcome = deploy::Deploy(r.App, r.FileType, c.envelope.SubCmdType, r.FileUrl, r.AppName);
    const Expected<deploy::AppRecord>& installed = outcome.installed;
    ResultFields fields{.appName = r.AppName, .error = errorOf(installed), .subCommand = c.envelope.CmdType,
                        .command = "deploy", .appRepoPath = outcome.appRepoPath};
    // The error and appRepoPath are filled whatever the outcome; a failed installation leaves
    // message, pid and size at their ResultFields defaults.
    if (installed) {
        fields.message = installed->name;
        fields.pid = installed->pid;
        // A record without a size is reported as -1.
        fields.size = installed->size.value_or(-1);
    }
    // The read-back follows the result and shows the new application's configuration files.
    return {c.result(std::move(fields)), readBackAfter(c, "", r.AppName, installed.ok())};
}

ControlResult controlDelete(const Command& c) {
    auto r = readPayload<CmdDelete>(c);
    // readPayload hands back a record even after a decoding error, so this check is what stops a
    // delete without a name.
    if (!checkDelete(r)) return {c.formError(), std::nullopt};
    return serviceResult(c, r.AppName, deploy::Delete(r.AppName));
}

// An empty name is not refused here: it reaches deploy::Start, whose outcome becomes the answer.
ControlResult controlAppStart(const Command& c) {
    auto r = readPayload<CmdAppStart>(c);
    return serviceResult(c, r.AppName, deploy::Start(r.AppName));
}

// As with controlAppStart, the name is passed on unchecked.
ControlResult controlAppStop(const Command& c) {
    auto r = readPayload<CmdAppStop>(c);
    return serviceResult(c, r.AppName, deploy::Stop(r.AppName));
}

// Success gives the pid twice, as text and as a number: 4321 yields message "4321" and pid 4321.
ControlResult controlPid(const Command& c) {
    auto r = readPayload<CmdPid>(c);
    auto outcome = deploy::GetPid(r.AppName);
    ResultFields fields{.appName = r.AppName, .error = errorOf(outcome), .subCommand = c.envelope.CmdType,
                        .command = "app"};
    if (outcome) {
        fields.message = std::to_string(*outcome);
        fields.pid = *outcome;
    }
    return {c.result(std::move(fields)), std::nullopt};
}

}  // namespace korvane::control
