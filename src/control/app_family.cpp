// The application families: "deploy", "delete", "appStart", "appStop" and "pid".
#include "control/family.hpp"
#include "deploy/deploy.hpp"

namespace korvane::control {

static bool checkDeploy(const CmdDeploy& r) { return !r.FileUrl.empty() && !r.FileType.empty(); }
static bool checkDelete(const CmdDelete& r) { return !r.AppName.empty(); }

// "delete", "appStart" and "appStop" report alike: on success the record's name as the
// message and its pid, on failure the operation's error with pid -1.
static ControlResult serviceResult(const Command& c, const std::string& appName, const deploy::AppOutcome& outcome) {
    if (outcome.error || !outcome.value)
        return {c.result({.appName = appName, .error = outcome.error, .statusCode = outcome.status,
                          .subCommand = c.envelope.CmdType, .command = "deploy"}),
                std::nullopt};
    const deploy::AppRecord& record = *outcome.value;
    return {c.result({.appName = appName, .message = record.name, .statusCode = outcome.status,
                      .subCommand = c.envelope.CmdType, .command = "deploy", .pid = record.pid}),
            std::nullopt};
}

ControlResult controlDeploy(const Command& c) {
    auto r = readPayload<CmdDeploy>(c);
    if (!checkDeploy(r)) return {c.formError(), std::nullopt};
    auto outcome = deploy::Deploy(r.App, r.FileType, c.envelope.SubCmdType, r.FileUrl, r.AppName);
    const bool installed = !outcome.error && outcome.record;
    ResultFields fields{.appName = r.AppName, .error = outcome.error, .statusCode = outcome.status,
                        .subCommand = c.envelope.CmdType, .command = "deploy", .appRepoPath = outcome.appRepoPath};
    if (installed) {
        fields.message = outcome.record->name;
        fields.pid = outcome.record->pid;
        fields.size = outcome.record->size.value_or(-1);
    }
    // The read-back follows the result and shows the new application's configuration files.
    return {c.result(std::move(fields)), readBackAfter(c, "", r.AppName, installed)};
}

ControlResult controlDelete(const Command& c) {
    auto r = readPayload<CmdDelete>(c);
    if (!checkDelete(r)) return {c.formError(), std::nullopt};
    return serviceResult(c, r.AppName, deploy::Delete(r.AppName));
}

ControlResult controlAppStart(const Command& c) {
    auto r = readPayload<CmdAppStart>(c);
    return serviceResult(c, r.AppName, deploy::Start(r.AppName));
}

ControlResult controlAppStop(const Command& c) {
    auto r = readPayload<CmdAppStop>(c);
    return serviceResult(c, r.AppName, deploy::Stop(r.AppName));
}

ControlResult controlPid(const Command& c) {
    auto r = readPayload<CmdPid>(c);
    auto outcome = deploy::GetPid(r.AppName);
    if (outcome.error)
        return {c.result({.appName = r.AppName, .error = outcome.error, .statusCode = outcome.status,
                          .subCommand = c.envelope.CmdType, .command = "app"}),
                std::nullopt};
    return {c.result({.appName = r.AppName, .message = std::to_string(outcome.value), .statusCode = outcome.status,
                      .subCommand = c.envelope.CmdType, .command = "app", .pid = outcome.value}),
            std::nullopt};
}

}  // namespace korvane::control
