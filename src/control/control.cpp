/*
 * Routes a command envelope to its family's handler. Control bundles the device configuration, the
 * envelope and the Docker client into one Command, looks CmdType up in a constant table and
 * returns what the handler built.
 */
#include "control/control.hpp"

#include <array>

#include "control/family.hpp"

namespace korvane::control {

namespace {

struct Family {
    std::string_view cmdType;
    ControlResult (*run)(const Command&);
};

// Command types are compared byte for byte, with case.
constexpr std::array<Family, 9> kDispatch{{
    {commands::bash, controlBash},
    {commands::systemd, controlSystemd},
    {commands::docker, controlDocker},
    {commands::deploy, controlDeploy},
    {commands::deleteApp, controlDelete},
    {commands::appStart, controlAppStart},
    {commands::appStop, controlAppStop},
    {commands::config, controlConfig},
    {commands::pid, controlPid},
}};

}  // namespace

}  // namespace korvane::control

namespace korvane {

ControlResult Control(ConfigInfo configData, CmdControl m, const model::DockerClient& dockerClient) {
    using namespace control;
    // Command holds references to these parameters, so nothing may keep it beyond this call.
    Command command{configData, m, dockerClient};
    for (const Family& family : kDispatch)
        if (family.cmdType == m.CmdType) return family.run(command);
    // The NotFound kind makes statusOf choose 404 for an unknown type.
    return {command.result({.error = Error{kCommandNotFound, ErrorKind::NotFound}, .subCommand = m.CmdType,
                            .command = "app"}),
            std::nullopt};
}

}  // namespace korvane
