// The agent's command channel: joins the MQTT session to the command families. Commands arrive
// on the device's command topic, each runs on a task of its own, and its results go back on the
// device's result topic.
//
// main makes one channel (connectToMqtt), subscribes it (subscribeCommands) and later waits for
// the subscription; the channel lives for the rest of the process. Every failure comes back to
// main, which decides the exit status; a session that fails for good after start-up is handed to
// the onDeaf callback main gave.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "control/control.hpp"
#include "formats/json.hpp"
#include "model/docker_client.hpp"
#include "mqtt/session.hpp"
#include "runtime/device_config.hpp"
#include "runtime/settings.hpp"

namespace korvane {

// Every command task's stack. Thousands of concurrent commands must fit in a 32-bit address
// space; JSON reading and writing are bounded at depth kMaxJsonDepth, which this covers with
// room to spare (the agent tests measure the deepest use). Sanitizer instrumentation multiplies
// frame sizes (a YAML change nested to the reader's bound takes over 2 MiB under the address
// sanitizer), so those test builds get the usual 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kCommandTaskStackBytes = 8 * 1024 * 1024;
#else
inline constexpr size_t kCommandTaskStackBytes = 256 * 1024;
#endif

class CommandChannel {
public:
    // Called on the MQTT client's delivery thread when the session can no longer receive
    // commands; the failure is already logged.
    using DeafHandler = std::function<void(const Error&)>;

    // Logs "In connectToMqtt Function", builds the session (cli) for configData.MqttUrl from the
    // settings and makes the first connection. A failure is logged and returned. configData and
    // dockerClient must outlive every thread of the process.
    static Expected<std::unique_ptr<CommandChannel>> connectToMqtt(const ConfigInfo& configData,
                                                                   const Settings& settings,
                                                                   const model::DockerClient& dockerClient,
                                                                   DeafHandler onDeaf);

    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // Sends the subscription to the command topic (QoS 0); every command message from then on
    // is carried out on a task of its own.
    std::shared_ptr<mqtt::SubscribeToken> subscribeCommands(const std::string& topic);

    // Waits, without a limit, for the subscription's outcome; a failure is logged and returned.
    // A refusal by the broker is not a failure.
    static MaybeError awaitSubscription(mqtt::SubscribeToken& subscription);

    // Passes the watchdog's tick through the session's I/O thread and delivery thread, the two
    // that every command depends on; it comes back on the delivery thread. Any thread.
    void passWatchdogTick(std::function<void()> tick) { cli_->passTick(std::move(tick)); }

    // Publishes one result record on its device's result topic; failures are logged, not
    // returned. Any thread.
    void sendDataEdgeMqtt(const Json& cmd_info);

private:
    CommandChannel(const ConfigInfo& configData, const model::DockerClient& dockerClient, DeafHandler onDeaf);
    void handleCommandMessage(const std::string& payload);
    void runCommandTask(CmdControl m);

    const ConfigInfo& configData_;
    const model::DockerClient& dockerClient_;
    DeafHandler onDeaf_;
    std::unique_ptr<mqtt::Session> cli_;
};

// The session's settings for a broker address, from the process settings (credentials, the
// device's certificate files, the packet bound, the time limits) and the proxy variables of the
// environment: the one place that turns them into a session's options, for every program that
// talks to the broker as this device. Fails with the client's own texts ("no servers defined to
// connect to", "unknown protocol", a proxy address that cannot be used) and when a certificate
// is set without its key or a key without its certificate. The files themselves are read by
// Session::connect(), and only for a TLS broker. The callbacks are the caller's.
Expected<mqtt::SessionOptions> commandChannelOptions(const std::string& mqttUrl, const Settings& settings,
                                                     const Environment& env);

// Runs body on a new detached thread with a stack of kCommandTaskStackBytes. What body throws
// is caught and logged: it never ends the process.
MaybeError startCommandThread(std::function<void()> body);

// Carries out a command with body. Whatever body throws (std::bad_alloc included) becomes the
// command's answer: a 400 result whose error names it ("command task: std::bad_alloc").
ControlResult answerCommand(const CmdControl& m, const std::string& assetCode,
                            const std::function<ControlResult()>& body);

// The 400 answer to a command that could not be carried out; the error is logged.
Json commandFailure(const CmdControl& m, const std::string& assetCode, const Error& error);

}  // namespace korvane
