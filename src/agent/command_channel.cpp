// Threading: connectToMqtt runs on the main thread before any other thread exists; the channel
// it makes, and the session it holds (cli_), live for the rest of the process and are only read
// afterwards. The session's delivery thread runs the message handler one message at a time and
// logs what the session reports; its I/O thread never logs. Each command runs on a detached
// thread of its own that owns its envelope, reads the channel's device configuration and Docker
// client, and publishes through cli_, which allows concurrent publication. Every thread body
// here catches what it throws: a command that fails that way is answered with a 400 result, and
// the agent lives on.
#include "agent/command_channel.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "protocol/keys.hpp"
#include "protocol/result.hpp"
#include "protocol/topics.hpp"
#include "runtime/log.hpp"

namespace korvane {

namespace {

// Logs the exception being handled; a log line that cannot even be built is given up.
void logCaught(std::string_view where) {
    try {
        procLog.Error.Println(Error{std::string(where) + ": " + exceptionText(std::current_exception())});
    } catch (...) {
    }
}

// The last line of defence: what publishing a result throws can no longer be answered.
void* threadEntry(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    try {
        (*body)();
    } catch (...) {
        logCaught("command task");
    }
    return nullptr;
}

}  // namespace

Expected<mqtt::SessionOptions> commandChannelOptions(const std::string& mqttUrl, const Settings& settings,
                                                     const Environment& env) {
    auto options = mqtt::sessionOptionsFor(mqttUrl, settings.mqttUser, settings.mqttPassword,
                                           {settings.mqttCertificate, settings.mqttKey, settings.mqttAuthority}, env);
    if (!options) return options.error();
    options->maxPacketBytes = settings.mqttMaxPacketBytes;
    options->keepAlive = std::chrono::seconds(settings.mqttKeepAliveSeconds);
    // Checked every 5 s, or as often as the keep-alive itself when that is shorter, so that a
    // short keep-alive is kept to rather than rounded up to the check.
    options->keepAliveCheck = std::min<std::chrono::milliseconds>(std::chrono::seconds(5), options->keepAlive);
    options->pingTimeout = std::chrono::seconds(settings.mqttPingTimeoutSeconds);
    options->connectTimeout = std::chrono::seconds(settings.mqttConnectTimeoutSeconds);
    return options;
}

Json commandFailure(const CmdControl& m, const std::string& assetCode, const Error& error) {
    procLog.Error.Println(error);
    return checkResult({.assetCode = assetCode, .requestId = m.RequestId, .error = error, .statusCode = 400,
                        .subCommand = m.SubCmdType, .command = m.CmdType});
}

ControlResult answerCommand(const CmdControl& m, const std::string& assetCode,
                            const std::function<ControlResult()>& body) {
    std::exception_ptr thrown;
    try {
        return body();
    } catch (...) {
        thrown = std::current_exception();
    }
    // Past the catch, so that the memory the failed body held is released first.
    ControlResult failed;
    failed.result = commandFailure(m, assetCode, Error{"command task: " + exceptionText(thrown)});
    return failed;
}

MaybeError startCommandThread(std::function<void()> body) {
    pthread_attr_t attributes;
    if (int err = pthread_attr_init(&attributes)) return Error{"start command task: " + errnoText(err)};
    pthread_attr_setstacksize(&attributes, kCommandTaskStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    const int err = pthread_create(&thread, &attributes, threadEntry, owned.get());
    pthread_attr_destroy(&attributes);
    if (err) return Error{"start command task: " + errnoText(err)};
    owned.release();  // the thread owns it now
    return std::nullopt;
}

CommandChannel::CommandChannel(const ConfigInfo& configData, const model::DockerClient& dockerClient,
                               DeafHandler onDeaf)
    : configData_(configData), dockerClient_(dockerClient), onDeaf_(std::move(onDeaf)) {}

Expected<std::unique_ptr<CommandChannel>> CommandChannel::connectToMqtt(const ConfigInfo& configData,
                                                                        const Settings& settings,
                                                                        const model::DockerClient& dockerClient,
                                                                        DeafHandler onDeaf) {
    procLog.Info.Println("In connectToMqtt Function");
    auto options = commandChannelOptions(configData.MqttUrl, settings, currentEnvironment());
    if (!options) {
        procLog.Error.Println(options.error());
        return options.error();
    }
    std::unique_ptr<CommandChannel> channel(new CommandChannel(configData, dockerClient, std::move(onDeaf)));
    options->onProblem = [](const Error& problem) { procLog.Error.Println(problem); };
    // The session can no longer receive commands: main ends the process, and systemd starts a
    // fresh agent.
    options->onFatal = [deaf = channel->onDeaf_](const Error& failure) {
        procLog.Error.Println(failure);
        if (deaf) deaf(failure);
    };
    channel->cli_ = std::make_unique<mqtt::Session>(std::move(*options));
    if (auto err = channel->cli_->connect()) {
        procLog.Error.Println(*err);
        // Left alive: destroying the session would wait for its I/O thread, which may be stuck
        // in a name lookup that nothing can cancel, and the process ends right after this.
        (void)channel.release();
        return *err;
    }
    return channel;
}

std::shared_ptr<mqtt::SubscribeToken> CommandChannel::subscribeCommands(const std::string& topic) {
    cli_->setMessageHandler([this, topic](std::string received, std::string payload) {
        // Only the command topic carries commands, whatever else a broker may deliver.
        if (received != topic) {
            procLog.Error.Printf("Message on topic %s dropped: not the command topic %s\n", received, topic);
            return;
        }
        handleCommandMessage(payload);
    });
    return cli_->subscribe(topic, 0);
}

MaybeError CommandChannel::awaitSubscription(mqtt::SubscribeToken& subscription) {
    auto err = subscription.wait();
    if (err) procLog.Error.Println(*err);
    return err;
}

void CommandChannel::handleCommandMessage(const std::string& payload) {
    procLog.Info.Printf("Get command message: %s\n", payload);
    auto m = decodeEnvelope(payload);
    if (!m) {
        procLog.Error.Printf("Unmarshal Error: %v\n", m.error());
        return;
    }
    auto envelope = std::make_shared<CmdControl>(*m);
    if (auto err = startCommandThread([this, envelope] { runCommandTask(std::move(*envelope)); })) {
        // Out of threads or memory: the command still gets an answer, and the agent lives on.
        sendDataEdgeMqtt(commandFailure(*m, configData_.AssetCode, *err));
    }
}

void CommandChannel::runCommandTask(CmdControl m) {
    // The payload goes on to Control; a failure's answer needs only the envelope's names.
    const CmdControl names{nullptr, m.CmdType, m.AssetCode, m.SubCmdType, m.RequestId};
    ControlResult outcome = answerCommand(names, configData_.AssetCode, [this, &m] {
        // Control works on a copy of the device configuration of its own.
        return Control(configData_, std::move(m), dockerClient_);
    });
    sendDataEdgeMqtt(outcome.result);
    if (outcome.configResult) sendDataEdgeMqtt(*outcome.configResult);
}

void CommandChannel::sendDataEdgeMqtt(const Json& cmd_info) {
    const Json* assetCode =
        cmd_info.is_object() && cmd_info.contains(key::assetCode) ? &cmd_info[key::assetCode] : nullptr;
    const std::string topic =
        resultTopic(assetCode && assetCode->is_string() ? assetCode->get_ref<const std::string&>() : std::string());
    auto resultBody = writeJson(cmd_info);
    if (!resultBody) {
        procLog.Error.Printf("Unmarshal error: %v\n", resultBody.error());
        return;
    }
    if (auto err = cli_->publish(topic, *resultBody)) procLog.Error.Println(*err);
}

}  // namespace korvane
