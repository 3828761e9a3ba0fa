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
    {"bash", controlBash},
    {"systemd", controlSystemd},
    {"docker", controlDocker},
    {"deploy", controlDeploy},
    {"delete", controlDelete},
    {"appStart", controlAppStart},
    {"appStop", controlAppStop},
    {"config", controlConfig},
    {"pid", controlPid},
}};

}  // namespace

}  // namespace korvane::control

namespace korvane {

ControlResult Control(ConfigInfo configData, CmdControl m, const model::DockerClient& dockerClient) {
    using namespace control;
    Command command{configData, m, dockerClient};
    for (const Family& family : kDispatch)
        if (family.cmdType == m.CmdType) return family.run(command);
    return {command.result("", "", Error{kCommandNotFound}, 404, m.CmdType, "app"), std::nullopt};
}

}  // namespace korvane
