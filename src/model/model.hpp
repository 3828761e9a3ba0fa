// Container workloads: what the model module offers the rest of the agent.
//
//   DockerClient / makeDockerClient   the Docker Engine API handle, made once from the environment
//   InferenceCreate / InferenceDelete  run an inference container, or stop and remove one
//
// The handle allows concurrent use (a connection per request); the operations take no lock and
// keep no state. They report on standard output, not in the log file.
#pragma once

#include "model/docker_client.hpp"
#include "model/inference.hpp"
