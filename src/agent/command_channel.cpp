// Threading: connectToMqtt runs on the main thread before any other thread exists and stores
// the client in cli, which is only read afterwards. The client's delivery thread runs the
// message handler one message at a time and logs what the client reports; the client's I/O
// thread never logs. Each command runs on a detached thread of its own that owns its envelope
// and its copy of the device configuration, and publishes through cli, which allows concurrent
// publication. Every thread body here catches what it throws: a command that fails that way is
// answered with a 400 result, and the agent lives on.
#include "agent/command_channel.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "control/control.hpp"
#include "protocol/keys.hpp"
#include "protocol/result.hpp"
#include "protocol/topics.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/log.hpp"
#include "runtime/settings.hpp"

namespace korvane {

namespace {

mqtt::Session* cli = nullptr;

// Logs the exception being handled; a log line that cannot even be built is given up.
void logCaught(std::string_view where) {
    try {
        procLog.Error.Println(Error{std::string(where) + ": " + exceptionText(std::current_exception())});
    } catch (...) {
    }
}

struct CommandTask {
    CmdControl m;
    ConfigInfo configData;
    const model::DockerClient* dockerClient;
};

void runCommandTask(CommandTask& task) {
    // The payload goes on to Control; a failure's answer needs only the envelope's names.
    const CmdControl names{nullptr, task.m.CmdType, task.m.AssetCode, task.m.SubCmdType, task.m.RequestId};
    ControlResult outcome = answerCommand(names, task.configData.AssetCode, [&task] {
        return Control(task.configData, std::move(task.m), *task.dockerClient);
    });
    sendDataEdgeMqtt(outcome.result);
    if (outcome.configResult) sendDataEdgeMqtt(*outcome.configResult);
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

void logProblem(const Error& problem) { procLog.Error.Println(problem); }

// The client can no longer receive commands: systemd starts a fresh agent.
void endDeafProcess(const Error& failure) {
    procLog.Error.Println(failure);
    exitAtOnce(1);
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
    options->onProblem = logProblem;
    options->onFatal = endDeafProcess;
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

void handleCommandMessage(const std::string& payload, const ConfigInfo& configData,
                          const model::DockerClient& dockerClient) {
    procLog.Info.Printf("Get command message: %s\n", payload);
    auto m = decodeEnvelope(payload);
    if (!m) {
        procLog.Error.Printf("Unmarshal Error: %v\n", m.error());
        return;
    }
    auto task = std::make_shared<CommandTask>(CommandTask{*m, configData, &dockerClient});
    if (auto err = startCommandThread([task] { runCommandTask(*task); })) {
        // Out of threads or memory: the command still gets an answer, and the agent lives on.
        sendDataEdgeMqtt(commandFailure(*m, configData.AssetCode, *err));
    }
}

mqtt::Session& connectToMqtt(const ConfigInfo& configData) {
    procLog.Info.Println("In connectToMqtt Function");
    auto options = commandChannelOptions(configData.MqttUrl, settings(), currentEnvironment());
    if (!options) {
        procLog.Error.Println(options.error());
        exitAtOnce(1);
    }
    // Lives for the whole process and is never destroyed: the process ends with _exit.
    cli = new mqtt::Session(std::move(*options));
    if (auto err = cli->connect()) {
        procLog.Error.Println(*err);
        exitAtOnce(1);
    }
    return *cli;
}

std::shared_ptr<mqtt::SubscribeToken> subscribeCommands(mqtt::Session& client, const std::string& topic,
                                                        const ConfigInfo& configData,
                                                        const model::DockerClient& dockerClient) {
    client.setMessageHandler([topic, &configData, &dockerClient](std::string received, std::string payload) {
        // Only the command topic carries commands, whatever else a broker may deliver.
        if (received != topic) {
            procLog.Error.Printf("Message on topic %s dropped: not the command topic %s\n", received, topic);
            return;
        }
        handleCommandMessage(payload, configData, dockerClient);
    });
    return client.subscribe(topic, 0);
}

void awaitSubscription(mqtt::SubscribeToken& subscription) {
    if (auto err = subscription.wait()) {
        procLog.Error.Println(*err);
        exitAtOnce(1);
    }
}

void sendDataEdgeMqtt(const Json& cmd_info) {
    const Json* assetCode = cmd_info.is_object() && cmd_info.contains(key::assetCode) ? &cmd_info[key::assetCode] : nullptr;
    const std::string topic =
        resultTopic(assetCode && assetCode->is_string() ? assetCode->get_ref<const std::string&>() : std::string());
    auto resultBody = writeJson(cmd_info);
    if (!resultBody) {
        procLog.Error.Printf("Unmarshal error: %v\n", resultBody.error());
        return;
    }
    if (!cli) {
        procLog.Error.Println("not Connected");
        return;
    }
    if (auto err = cli->publish(topic, *resultBody)) procLog.Error.Println(*err);
}

}  // namespace korvane
