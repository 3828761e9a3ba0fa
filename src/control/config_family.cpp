// The "config" family.
#include "control/family.hpp"

namespace korvane::control {

ControlResult controlConfig(const Command& c) {
    auto r = readPayload<CmdJson>(c);
    // Configuration files are not edited by this build: the command is refused.
    return {c.result(r.AppName, "", Error{kCommandNotFound}, 404, c.envelope.CmdType, "config"), std::nullopt};
}

}  // namespace korvane::control
