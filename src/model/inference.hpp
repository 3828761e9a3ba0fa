// Inference containers on the device's Docker daemon: pull, create and start one, or find one by
// name, stop and remove it. Diagnostics go to standard output, one write per line.
//
// Both operations run on any command thread at once over the shared client and keep nothing
// between calls; neither has a deadline, so a long pull holds its command until the daemon ends it.
#pragma once

#include <string>

#include "common/error.hpp"
#include "formats/json.hpp"
#include "model/docker_client.hpp"

namespace korvane::model {

// Pulls imageName, creates containerName from it with portData (a list of {"hostPort",
// "containerPort", "protocol"}) published on all host addresses and envData (an object of texts)
// as its environment, and starts it. Every bound container port is also exposed, which the daemon
// needs before it binds a host port. "Create Container: NAME" on success; the client's error when
// the reference, the options, the pull, the create or the start fail.
Expected<std::string> InferenceCreate(const DockerClient& dockerClient, const std::string& imageName,
                                     const std::string& containerName, const Json& portData, const Json& envData);

// What a removal reports: its message, which a failed container list has too, and its error.
struct Removal {
    std::string message;
    MaybeError error;
};

// Stops and removes the first container, stopped ones included, whose first name is removeName.
// ("Remove Container: NAME", none) once found, whatever stop and remove answer;
// ("Failed get container", the error) when the list fails; ("", "Not found container." of kind
// NotFound) when no container has the name.
Removal InferenceDelete(const DockerClient& dockerClient, const std::string& removeName);

// "80/tcp" -> [{"HostIp": "0.0.0.0", "HostPort": "8080"}, ...], bindings in entry order. Numbers
// are cut toward zero. Entries that are not objects, numbers that are missing or not numbers,
// a container port outside 0..65535 and a protocol that is not a text are refused.
Expected<Json> buildPortMap(const Json& portData);

// ["NAME=value", ...]; every value must be a text.
Expected<Json> buildEnvList(const Json& envData);

}  // namespace korvane::model
