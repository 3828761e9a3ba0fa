// korvane: the start-up sequence, the wait for SIGINT and the orderly stop. Every exit status is
// decided here: 0 after SIGINT, 1 when the MQTT connection or the subscription fails (at start-up
// or, for good, later), 2 for every other failed start-up step.
//
// Threads (docs/threads.md): the main thread runs start-up, then only waits on the stop signal,
// then shuts down. The MQTT session owns its I/O thread and its delivery thread; each command
// runs on a thread of its own; the AMQP consumer thread alone touches the AMQP connection. The
// loggers, the settings, configData, dockerClient and the command channel are made here before
// any thread that reads them starts, and are only read afterwards.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "agent/command_channel.hpp"
#include "amqp/amqp.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "model/docker_client.hpp"
#include "protocol/topics.hpp"
#include "runtime/device_config.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/settings.hpp"
#include "worker/client/worker_run.hpp"

using namespace korvane;

int main() {
    // Every command runs on a thread of its own, and glibc would give such threads up to eight
    // malloc arenas per core, each keeping freed memory for its next user: after a burst of
    // commands the agent stayed about 1.5 MiB larger. Two arenas serve them as fast.
    mallopt(M_ARENA_MAX, 2);
    // Writes to a peer that went away must come back as errors, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    setSettings(readSettings());
    setOutputBounds({settings().outputMaxBytes, settings().outputBudgetBytes});
    setWorkerSettings({settings().workerPath, settings().workerMaxMemoryBytes, settings().workerMaxFileBytes,
                       settings().workerUnpackCpuSeconds, settings().workerMaxRunning,
                       std::chrono::seconds(settings().workerWaitSeconds)});
    Shutdown shutdown;

    // 1. The log file: synchronous appends, never reopened.
    int logFile = ::open(settings().logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
    if (logFile < 0) shutdown.stopWithStatus2(Error{"open " + settings().logPath + ": " + errnoText(errno)});
    shutdown.push([logFile] { closeLogFile(logFile); });

    // 2, 3. The loggers, which every module logs through.
    procLog = initError(logFile);

    // 4. The device configuration.
    auto text = readWholeFile(settings().configPath);
    if (!text) {
        procLog.Error.Printf("Not found file Error: %v\n", text.error());
        shutdown.stopWithStatus2(text.error());
    }
    auto decoded = decodeDeviceConfig(*text);
    if (!decoded) {
        procLog.Error.Printf("Unmarshal Error: %v\n", decoded.error());
        shutdown.stopWithStatus2(decoded.error());
    }
    const ConfigInfo configData = std::move(*decoded);

    // 5. The command topic.
    const std::string topic = commandTopic(configData.AssetCode);
    procLog.Info.Printf("Topic: %s", topic);

    // 6. From here on SIGINT waits in the stop-signal queue, also while start-up goes on.
    auto stopSignals = StopSignalQueue::open();
    if (!stopSignals) shutdown.stopWithStatus2(stopSignals.error());
    shutdown.push([&stopSignals] { stopSignals->close(); });

    // The service manager's notification socket (Type=notify; none when run by hand), taken out
    // of the environment before any other thread starts; SIGTERM tells it STOPPING=1 first.
    auto notifier = ServiceNotifier::fromEnvironment();
    if (!notifier) shutdown.stopWithStatus2(notifier.error());
    notifier->stoppingBeforeTermination();

    // 7. The Docker client; no daemon is contacted.
    auto docker = model::makeDockerClient(currentEnvironment());
    if (!docker) {
        procLog.Error.Printf("Docker connection Error: %v\n", docker.error());
        shutdown.stopWithStatus2(docker.error());
    }
    model::DockerClient& dockerClient = *docker;
    shutdown.push([&dockerClient] { model::closeDockerClient(dockerClient); });

    // 8. The MQTT client: a failed first connection ends the process with status 1, and so
    // does a session that later fails for good (it can no longer receive commands; systemd
    // starts a fresh agent).
    auto channel = CommandChannel::connectToMqtt(configData, settings(), dockerClient,
                                                 [](const Error&) { exitAtOnce(1); });
    if (!channel) exitAtOnce(1);

    // 9. The subscription; commands are carried out from here on while start-up goes on.
    auto subscription = (*channel)->subscribeCommands(topic);

    // 10. Dial the AMQP broker; connectToAmqp logs the outcome.
    auto amqpConn = amqp::connectToAmqp({settings().amqpUrl, settings().amqpUser, settings().amqpPassword,
                                         settings().amqpHeartbeatSeconds, settings().amqpMaxDeliveryBytes});
    if (!amqpConn) shutdown.stopWithStatus2(amqpConn.error());

    // 11. The channel; from here on every stop closes it first.
    auto amqpCh = amqp::openAmqpChannel(**amqpConn);
    if (!amqpCh) {
        procLog.Error.Printf("AMQP connection Error: %v\n", amqpCh.error());
        shutdown.stopWithStatus2(amqpCh.error());
    }
    shutdown.push([&amqpCh] { amqp::closeAmqpChannel(*amqpCh); });

    // 12. Consume "nifi"; from here on the consumer thread alone drives the AMQP connection.
    auto msgs = amqp::consumeQueue(*amqpCh, "nifi");
    if (auto failure = amqp::startConsumer(msgs)) {
        procLog.Error.Println(*failure);
        shutdown.stopWithStatus2(*failure);
    }

    // 13. The subscription's outcome: a failure ends the process with status 1.
    if (CommandChannel::awaitSubscription(*subscription)) exitAtOnce(1);
    // Start-up is done; the watchdog pings while the MQTT threads take its ticks.
    auto watchdog = Watchdog::start(*notifier, [&channel](std::function<void()> tick) {
        (*channel)->passWatchdogTick(std::move(tick));
    });
    if (!watchdog) shutdown.stopWithStatus2(watchdog.error());
    if (auto err = notifier->send("READY=1")) procLog.Error.Println(*err);

    // 14. Wait for SIGINT.
    stopSignals->wait();
    (void)notifier->send("STOPPING=1");
    procLog.Error.Printf("Interrupt, exit.");
    shutdown.closeAllAndExit(0);
}
