// The application families: "deploy", "delete", "appStart", "appStop" and "pid".
#include "control/family.hpp"

namespace korvane::control {

static bool checkDeploy(const CmdDeploy& r) { return !r.FileUrl.empty() && !r.FileType.empty(); }
static bool checkDelete(const CmdDelete& r) { return !r.AppName.empty(); }

// Applications are not managed by this build: the payload is read and checked, nothing is done.
static ControlResult refuse(const Command& c, const std::string& appName, const std::string& family) {
    return {c.result(appName, "", Error{kCommandNotFound}, 404, c.envelope.CmdType, family), std::nullopt};
}

ControlResult controlDeploy(const Command& c) {
    auto r = readPayload<CmdDeploy>(c);
    if (!checkDeploy(r)) return {c.formError(), std::nullopt};
    return refuse(c, r.AppName, "deploy");
}

ControlResult controlDelete(const Command& c) {
    auto r = readPayload<CmdDelete>(c);
    if (!checkDelete(r)) return {c.formError(), std::nullopt};
    return refuse(c, r.AppName, "deploy");
}

ControlResult controlAppStart(const Command& c) { return refuse(c, readPayload<CmdAppStart>(c).AppName, "deploy"); }
ControlResult controlAppStop(const Command& c) { return refuse(c, readPayload<CmdAppStop>(c).AppName, "deploy"); }
ControlResult controlPid(const Command& c) { return refuse(c, readPayload<CmdPid>(c).AppName, "app"); }

}  // namespace korvane::control
