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
        return {c.result(appName, "", outcome.error, outcome.status, c.envelope.CmdType, "deploy"), std::nullopt};
    const deploy::AppRecord& record = *outcome.value;
    return {c.result(appName, record.name, std::nullopt, outcome.status, c.envelope.CmdType, "deploy", record.pid),
            std::nullopt};
}

ControlResult controlDeploy(const Command& c) {
    auto r = readPayload<CmdDeploy>(c);
    if (!checkDeploy(r)) return {c.formError(), std::nullopt};
    auto outcome = deploy::Deploy(r.App, r.FileType, c.envelope.SubCmdType, r.FileUrl, r.AppName);
    if (outcome.error || !outcome.record)
        return {c.result(r.AppName, "", outcome.error, outcome.status, c.envelope.CmdType, "deploy", -1, -1,
                         outcome.appRepoPath),
                std::nullopt};
    const deploy::AppRecord& record = *outcome.record;
    Json result = c.result(r.AppName, record.name, std::nullopt, outcome.status, c.envelope.CmdType, "deploy",
                           record.pid, record.size.value_or(-1), outcome.appRepoPath);
    // The read-back follows the result and shows the new application's configuration files.
    return {std::move(result), getConfig(r.AppName, c.config.AssetCode, c.envelope.RequestId)};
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
    if (outcome.error) return {c.result(r.AppName, "", outcome.error, outcome.status, c.envelope.CmdType, "app"), std::nullopt};
    return {c.result(r.AppName, std::to_string(outcome.value), std::nullopt, outcome.status, c.envelope.CmdType, "app",
                     outcome.value),
            std::nullopt};
}

}  // namespace korvane::control
