// Threading: connectToMqtt runs on the main thread before any other thread exists and stores
// the client in cli, which is only read afterwards. The client's delivery thread runs
// handleCommandMessage one message at a time; each command then runs on a detached thread of
// its own that owns its envelope and its copy of the device configuration, and publishes
// through cli, which allows concurrent publication.
#include "messaging/channel.hpp"

#include <pthread.h>

#include "common/text.hpp"
#include "control/control.hpp"
#include "control/result.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/log.hpp"
#include "runtime/settings.hpp"

namespace korvane {

namespace {

mqtt::Session* cli = nullptr;

struct CommandTask {
    CmdControl m;
    ConfigInfo configData;
    const DockerClient* dockerClient;
};

void runCommandTask(CommandTask& task) {
    ControlResult outcome = Control(task.configData, std::move(task.m), *task.dockerClient);
    sendDataEdgeMqtt(outcome.result);
    if (outcome.configResult) sendDataEdgeMqtt(*outcome.configResult);
}

void* threadEntry(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

void dropResultWhileReconnecting(const Error& error) { procLog.Error.Println(error); }

}  // namespace

Expected<mqtt::SessionOptions> commandChannelOptions(const std::string& mqttUrl, const std::string& user,
                                                     const std::string& password, const Environment& env) {
    auto address = mqtt::parseBrokerAddress(mqttUrl);
    if (!address) return address.error();
    auto proxy = mqtt::socksProxyFor(*address, env);
    if (!proxy) return proxy.error();
    mqtt::SessionOptions options;
    options.address = *address;
    options.proxy = *proxy;
    options.credentials = mqtt::connectCredentials(*address, user, password);
    options.onDroppedPublication = dropResultWhileReconnecting;
    return options;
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
                          const DockerClient& dockerClient) {
    procLog.Info.Printf("Get command message: %s\n", payload);
    auto m = decodeEnvelope(payload);
    if (!m) {
        procLog.Error.Printf("Unmarshal Error: %v\n", m.error());
        return;
    }
    auto task = std::make_shared<CommandTask>(CommandTask{*m, configData, &dockerClient});
    if (auto err = startCommandThread([task] { runCommandTask(*task); })) {
        // Out of threads or memory: the command still gets an answer, and the agent lives on.
        procLog.Error.Println(*err);
        sendDataEdgeMqtt(checkResult(configData.AssetCode, "", "", err, 400, m->SubCmdType, m->CmdType,
                                     m->RequestId, -1, -1, std::nullopt, ""));
    }
}

mqtt::Session& connectToMqtt(const ConfigInfo& configData) {
    procLog.Info.Println("In connectToMqtt Function");
    auto options = commandChannelOptions(configData.MqttUrl, settings().mqttUser, settings().mqttPassword,
                                         currentEnvironment());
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
                                                        const DockerClient& dockerClient) {
    client.setMessageHandler([&configData, &dockerClient](std::string, std::string payload) {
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
    const Json* assetCode = cmd_info.is_object() && cmd_info.contains("assetCode") ? &cmd_info["assetCode"] : nullptr;
    const std::string topic =
        "/korvane/" + (assetCode && assetCode->is_string() ? assetCode->get<std::string>() : std::string()) + "/result";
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
