// The "docker" family.
#include "control/family.hpp"

namespace korvane::control {

static bool checkDocker(const CmdDocker& r) {
    return !r.Cmd.empty() && !r.Image.empty() && !r.Name.empty() && r.Options && !r.Options->empty();
}

ControlResult controlDocker(const Command& c) {
    auto r = readPayload<CmdDocker>(c);
    if (!checkDocker(r)) return {c.formError(), std::nullopt};
    // Containers are not run by this build: every sub-command is refused.
    return {c.result(r.Name, "", Error{kCommandNotFound}, 404, r.Cmd, "docker"), std::nullopt};
}

}  // namespace korvane::control
