// What the command families share inside the control module: the command being handled, the
// payload reader and the result builders. Each family lives in a file of its own.
#pragma once

#include "control/control.hpp"
#include "control/envelope.hpp"
#include "control/result.hpp"

namespace korvane::control {

inline constexpr const char* kCommandNotFound = "This command not found.";

// One command as a family sees it: the device, the envelope and the shared Docker client.
struct Command {
    const ConfigInfo& config;
    const CmdControl& envelope;
    const model::DockerClient& docker;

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

// The configuration read-back of an application: the second result of a configuration change
// and of a successful installation.
Json getConfig(const std::string& appName, const std::string& assetCode, const std::string& requestId);

// The families, in the order of the dispatch table.
ControlResult controlBash(const Command& c);
ControlResult controlSystemd(const Command& c);
ControlResult controlDocker(const Command& c);
ControlResult controlDeploy(const Command& c);
ControlResult controlDelete(const Command& c);
ControlResult controlAppStart(const Command& c);
ControlResult controlAppStop(const Command& c);
ControlResult controlConfig(const Command& c);
ControlResult controlPid(const Command& c);

}  // namespace korvane::control
