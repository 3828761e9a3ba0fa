#include "control/control.hpp"

#include <array>

#include "control/envelope.hpp"
#include "control/result.hpp"
#include "control/shell.hpp"

namespace korvane::control {

Logger procLog;

void Getlog(const Logger& logConfig) { procLog = logConfig; }

namespace {

constexpr const char* kCommandNotFound = "This command not found.";

// What one command carries through its family: the device, the envelope and the Docker client.
struct Command {
    const ConfigInfo& config;
    const CmdControl& envelope;
    const DockerClient& docker;

    Json result(const std::string& appName, const std::string& message, const MaybeError& err, int status,
                const std::string& subCommand, const std::string& command, int64_t pid = -1,
                int64_t size = -1, const std::string& appRepoPath = "") const {
        return checkResult(config.AssetCode, appName, message, err, status, subCommand, command,
                           envelope.RequestId, pid, size, std::nullopt, appRepoPath);
    }
    Json formError() const { return korvane::formError(config.AssetCode, envelope.RequestId); }
};

// Decodes the family's payload; a decoding error is logged and the record goes on as filled.
template <class Record>
Record readPayload(const Command& command) {
    Record record;
    if (auto err = decodePayload(command.envelope.CmdInfo, record))
        procLog.Error.Printf("Unmarshal Error: %v\n", *err);
    return record;
}

bool checkBash(const CmdBash& r) { return !r.Cmd.empty(); }
bool checkSystemd(const CmdSystemd& r) { return !r.Cmd.empty() && !r.Service.empty(); }
bool checkDocker(const CmdDocker& r) {
    return !r.Cmd.empty() && !r.Image.empty() && !r.Name.empty() && r.Options && !r.Options->empty();
}
bool checkDeploy(const CmdDeploy& r) { return !r.FileUrl.empty() && !r.FileType.empty(); }
bool checkDelete(const CmdDelete& r) { return !r.AppName.empty(); }

ControlResult controlBash(const Command& c) {
    procLog.Info.Printf("BASH!!!");
    auto r = readPayload<CmdBash>(c);
    if (!checkBash(r)) return {c.formError(), std::nullopt};
    auto outcome = runShellLine(r.Cmd);
    return {c.result("", outcome.value, outcome.error, outcome.status, r.Cmd, "bash"), std::nullopt};
}

ControlResult controlSystemd(const Command& c) {
    auto r = readPayload<CmdSystemd>(c);
    if (!checkSystemd(r)) return {c.formError(), std::nullopt};
    auto outcome = runSystemctl(r.Cmd, r.Service);
    return {c.result("", outcome.value, outcome.error, outcome.status, r.Cmd, "systemd"), std::nullopt};
}

// Families whose operations this build does not carry: their payloads are still read and
// checked, and the command is refused without anything being done.
ControlResult refuse(const Command& c, const std::string& appName, const std::string& subCommand,
                     const std::string& family) {
    return {c.result(appName, "", Error{kCommandNotFound}, 404, subCommand, family), std::nullopt};
}

ControlResult controlDocker(const Command& c) {
    auto r = readPayload<CmdDocker>(c);
    if (!checkDocker(r)) return {c.formError(), std::nullopt};
    return refuse(c, r.Name, r.Cmd, "docker");
}

ControlResult controlDeploy(const Command& c) {
    auto r = readPayload<CmdDeploy>(c);
    if (!checkDeploy(r)) return {c.formError(), std::nullopt};
    return refuse(c, r.AppName, c.envelope.CmdType, "deploy");
}

ControlResult controlDelete(const Command& c) {
    auto r = readPayload<CmdDelete>(c);
    if (!checkDelete(r)) return {c.formError(), std::nullopt};
    return refuse(c, r.AppName, c.envelope.CmdType, "deploy");
}

ControlResult controlAppStart(const Command& c) {
    auto r = readPayload<CmdAppStart>(c);
    return refuse(c, r.AppName, c.envelope.CmdType, "deploy");
}

ControlResult controlAppStop(const Command& c) {
    auto r = readPayload<CmdAppStop>(c);
    return refuse(c, r.AppName, c.envelope.CmdType, "deploy");
}

ControlResult controlConfig(const Command& c) {
    auto r = readPayload<CmdJson>(c);
    return refuse(c, r.AppName, c.envelope.CmdType, "config");
}

ControlResult controlPid(const Command& c) {
    auto r = readPayload<CmdPid>(c);
    return refuse(c, r.AppName, c.envelope.CmdType, "app");
}

struct Family {
    std::string_view cmdType;
    ControlResult (*run)(const Command&);
};

// Command types are compared byte for byte, with case.
constexpr std::array<Family, 9> kDispatch{{
    {"bash", controlBash},
    {"systemd", controlSystemd},
    {"docker", controlDocker},
    {"deploy", controlDeploy},
    {"delete", controlDelete},
    {"appStart", controlAppStart},
    {"appStop", controlAppStop},
    {"config", controlConfig},
    {"pid", controlPid},
}};

}  // namespace

}  // namespace korvane::control

namespace korvane {

using namespace control;

ControlResult Control(ConfigInfo configData, CmdControl m, const DockerClient& dockerClient) {
    Command command{configData, m, dockerClient};
    for (const Family& family : kDispatch)
        if (family.cmdType == m.CmdType) return family.run(command);
    return {command.result("", "", Error{kCommandNotFound}, 404, m.CmdType, "app"), std::nullopt};
}

}  // namespace korvane
