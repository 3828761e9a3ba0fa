// Messaging: the MQTT command channel. Commands arrive on the device's command topic, each runs
// on a task of its own, and its results go back on its result topic (protocol/topics.hpp).
//
// Start-up calls connectToMqtt, then subscribeCommands, and later awaitSubscription; after
// that everything runs on the client's threads and the command tasks.
#pragma once

#include <memory>
#include <string>

#include "formats/json.hpp"
#include "mqtt/session.hpp"
#include "model/docker_client.hpp"
#include "runtime/device_config.hpp"

namespace korvane {

// Builds the client for configData.MqttUrl, stores it as the process's one client and makes
// the first connection. When that fails, logs the client's error text and ends the process
// with status 1.
mqtt::Session& connectToMqtt(const ConfigInfo& configData);

// Sends the subscription to the command topic (QoS 0); every command message from then on is
// carried out with configData and dockerClient, which must outlive the process's threads.
std::shared_ptr<mqtt::SubscribeToken> subscribeCommands(mqtt::Session& cli, const std::string& topic,
                                                        const ConfigInfo& configData,
                                                        const model::DockerClient& dockerClient);

// Waits, without a limit, for the subscription's outcome. A failure is logged and ends the
// process with status 1; a refusal by the broker is not a failure.
void awaitSubscription(mqtt::SubscribeToken& subscription);

// Publishes one result record on its device's result topic; failures are logged, not returned.
void sendDataEdgeMqtt(const Json& cmd_info);

}  // namespace korvane
