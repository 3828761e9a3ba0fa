// What the command families share inside the control module: the command being handled, the
// payload reader and the result builders. Each family lives in a file of its own.
#pragma once

#include "control/control.hpp"
#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"
#include "protocol/read_back.hpp"
#include "protocol/result.hpp"

namespace korvane::control {

inline constexpr const char* kCommandNotFound = "This command not found.";

// The status code of an operation's outcome, chosen here for every family: 404 when what the
// operation was asked to act on does not exist, 400 for any other failure, else 200. (204, a
// success with nothing to show, is the configuration family's own.)
inline int statusOf(const MaybeError& error) {
    if (!error) return 200;
    return error->kind == ErrorKind::NotFound ? 404 : 400;
}

// An operation's error, absent on success.
template <class T>
MaybeError errorOf(const Expected<T>& outcome) {
    if (outcome) return std::nullopt;
    return outcome.error();
}

// One command as a family sees it: the device, the envelope and the shared Docker client.
struct Command {
    const ConfigInfo& config;
    const CmdControl& envelope;
    const model::DockerClient& docker;

    // The result record of this command: fields with the device's asset code, the envelope's
    // request id and the status code of the error (statusOf).
    Json result(ResultFields fields) const {
        fields.assetCode = config.AssetCode;
        fields.requestId = envelope.RequestId;
        fields.statusCode = statusOf(fields.error);
        return checkResult(fields);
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

// The configuration read-back of appName, when the read-back rule (protocol/read_back.hpp) has
// this command followed by one: cmd is the payload's "cmd", succeeded says how the command's own
// result came out.
std::optional<Json> readBackAfter(const Command& c, std::string_view cmd, const std::string& appName, bool succeeded);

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
