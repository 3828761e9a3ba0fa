// Command handling: the single entry for every command envelope.
#pragma once

#include <optional>

#include "common/process.hpp"
#include "formats/json.hpp"
#include "model/docker_client.hpp"
#include "protocol/envelope.hpp"
#include "runtime/device_config.hpp"
#include "runtime/log.hpp"

namespace korvane {

struct ControlResult {
    Json result;                      // always present
    std::optional<Json> configResult; // the configuration read-back, when the command has one
    // The output budget share of a process's output in result: held until result is published.
    OutputReservation heldOutput{};
};

// Selects the family by m.CmdType, decodes and checks its payload, runs the operation and
// builds the result records. Never fails: every path ends in a result.
ControlResult Control(ConfigInfo configData, CmdControl m, const model::DockerClient& dockerClient);

}  // namespace korvane
