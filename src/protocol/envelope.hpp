// Reading the command envelope and the payload records (protocol/control_type.hpp; their keys
// are in protocol/keys.hpp).
//
// Keys match field names without regard to ASCII letter case; where two keys match the same
// field, the later one wins. A text field takes only a JSON string and an object field only a
// JSON object: a value of another kind leaves that field empty and is reported, while the other
// fields are still filled. JSON null leaves a field empty.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "formats/json.hpp"
#include "protocol/control_type.hpp"

namespace korvane {

// Reads a command message into an envelope. Any error (not JSON, a field of the wrong kind)
// means the message is dropped.
Expected<CmdControl> decodeEnvelope(std::string_view payload);

// Each returns the first decoding error, if any, with the record filled as far as it could be.
MaybeError decodePayload(const Json& payload, CmdBash& record);
MaybeError decodePayload(const Json& payload, CmdSystemd& record);
MaybeError decodePayload(const Json& payload, CmdDocker& record);
MaybeError decodePayload(const Json& payload, CmdDeploy& record);
MaybeError decodePayload(const Json& payload, CmdDelete& record);
MaybeError decodePayload(const Json& payload, CmdAppStart& record);
MaybeError decodePayload(const Json& payload, CmdAppStop& record);
MaybeError decodePayload(const Json& payload, CmdPid& record);
MaybeError decodePayload(const Json& payload, CmdJson& record);

}  // namespace korvane
