// The read-back rule: which commands a device answers with a second result, the configuration
// read-back of the command's application, sent after the command's own result. The device's
// command families and korvanectl's count of the answers it waits for both follow it.
#pragma once

#include <string_view>

#include "formats/json.hpp"

namespace korvane {

// The read-back's "command" and "subCommand".
inline constexpr char kReadBackCommand[] = "config";
inline constexpr char kReadBackSubCommand[] = "get";

enum class ReadBack {
    Never,
    Always,     // whatever the command's outcome
    OnSuccess,  // only after a first result that succeeded
};

// A "config" change the device knows (cmd "yaml", "json" or "jsonAdd"): Always. A "deploy":
// OnSuccess. Anything else, an unknown change included: Never. cmd is the payload's "cmd".
ReadBack readBackOf(std::string_view cmdType, std::string_view cmd);

// Whether a command under rule whose first result did (or did not) succeed is followed by the
// read-back.
bool followedByReadBack(ReadBack rule, bool succeeded);

// Whether a result record is a read-back: its "result" has "subCommand" "get".
bool isReadBack(const Json& result);

}  // namespace korvane
