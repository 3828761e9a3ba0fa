// The "bash" and "systemd" families.
#include "control/family.hpp"
#include "control/shell.hpp"

namespace korvane::control {

namespace {

bool checkBash(const CmdBash& r) { return !r.Cmd.empty(); }
bool checkSystemd(const CmdSystemd& r) { return !r.Cmd.empty() && !r.Service.empty(); }

// Both families report a process the same way: what it wrote to standard output, and whatever
// kept it from exiting with status 0 (400).
ControlResult processResult(const Command& c, ProcessResult process, const std::string& cmd, const char* command) {
    Json result = c.result({.message = std::move(process.output), .error = std::move(process.error),
                            .subCommand = cmd, .command = command});
    return {std::move(result), std::nullopt, std::move(process.reservation)};
}

}  // namespace

ControlResult controlBash(const Command& c) {
    procLog.Info.Printf("BASH!!!");
    auto r = readPayload<CmdBash>(c);
    if (!checkBash(r)) return {c.formError(), std::nullopt};
    return processResult(c, runShellLine(r.Cmd), r.Cmd, "bash");
}

ControlResult controlSystemd(const Command& c) {
    auto r = readPayload<CmdSystemd>(c);
    if (!checkSystemd(r)) return {c.formError(), std::nullopt};
    return processResult(c, runSystemctl(r.Cmd, r.Service), r.Cmd, "systemd");
}

}  // namespace korvane::control
