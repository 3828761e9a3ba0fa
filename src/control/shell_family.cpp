// The "bash" and "systemd" families.
#include "control/family.hpp"
#include "control/shell.hpp"

namespace korvane::control {

static bool checkBash(const CmdBash& r) { return !r.Cmd.empty(); }
static bool checkSystemd(const CmdSystemd& r) { return !r.Cmd.empty() && !r.Service.empty(); }

ControlResult controlBash(const Command& c) {
    procLog.Info.Printf("BASH!!!");
    auto r = readPayload<CmdBash>(c);
    if (!checkBash(r)) return {c.formError(), std::nullopt};
    auto outcome = runShellLine(r.Cmd);
    return {c.result({.message = outcome.value, .error = outcome.error, .statusCode = outcome.status,
                      .subCommand = r.Cmd, .command = "bash"}),
            std::nullopt,
            std::move(outcome.reservation)};
}

ControlResult controlSystemd(const Command& c) {
    auto r = readPayload<CmdSystemd>(c);
    if (!checkSystemd(r)) return {c.formError(), std::nullopt};
    auto outcome = runSystemctl(r.Cmd, r.Service);
    return {c.result({.message = outcome.value, .error = outcome.error, .statusCode = outcome.status,
                      .subCommand = r.Cmd, .command = "systemd"}),
            std::nullopt,
            std::move(outcome.reservation)};
}

}  // namespace korvane::control
