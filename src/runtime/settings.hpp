// Process settings and the agent's fixed paths, read once from the environment at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

struct Settings {
    // Broker credentials and the AMQP broker address: deployment data, never logged, and taken
    // out of the environment when read so that no child process ever sees them.
    std::string mqttUser;      // KORVANE_MQTT_USER
    std::string mqttPassword;  // KORVANE_MQTT_PASSWORD
    std::string amqpUser;      // KORVANE_AMQP_USER
    std::string amqpPassword;  // KORVANE_AMQP_PASSWORD
    std::string amqpUrl;       // KORVANE_AMQP_URL, host:port
    // The device's certificate and key for a TLS broker, and the CA bundle that verifies the
    // broker in place of the system's trust store: PEM files, empty when unset. Taken out of the
    // environment with the credentials: no child needs to know where the device's key lies.
    std::string mqttCertificate;  // KORVANE_MQTT_CERT
    std::string mqttKey;          // KORVANE_MQTT_KEY
    std::string mqttAuthority;    // KORVANE_MQTT_CA

    // Fixed paths; the variables move them for tests and unusual layouts.
    std::string configPath = "/etc/qel/korvane/config.yaml";  // KORVANE_CONFIG
    std::string logPath = "/etc/qel/korvane/korvane.log";     // KORVANE_LOG
    std::string appRoot = "/usr/local/qel/app";               // KORVANE_APP_ROOT
    std::string unitDir = "/etc/systemd/system";              // KORVANE_UNIT_DIR

    // An application download that receives nothing for this long is given up, so a server
    // that stops sending cannot hold its command unanswered forever.
    long downloadStallSeconds = 60;  // KORVANE_DOWNLOAD_STALL_SECONDS, a positive whole number
    // Room a download must leave free on the application root's file system, so that a large
    // archive cannot take the last bytes the configuration writes and the log need. Absent: 5 %
    // of the file system, at most 256 MiB.
    std::optional<uint64_t> diskReserveBytes;  // KORVANE_DISK_RESERVE_BYTES, a whole number, 0 allowed

    // Bounds on what outside input can make the agent hold, sized for a 32-bit board with
    // 512 MiB of memory. Each is a positive whole number of bytes.
    // A command's output kept for its result (bash, install script, journal); the rest is read
    // and dropped, and the result says how much was left out.
    size_t outputMaxBytes = 1u << 20;  // KORVANE_OUTPUT_MAX_BYTES
    // Output kept by all commands running at once; past it a command keeps less.
    size_t outputBudgetBytes = 64u << 20;  // KORVANE_OUTPUT_BUDGET_BYTES
    // An incoming MQTT packet larger than this is read through, logged and dropped.
    size_t mqttMaxPacketBytes = 16u << 20;  // KORVANE_MQTT_MAX_PACKET_BYTES
    // An AMQP delivery larger than this is read through, logged as too large and dropped.
    size_t amqpMaxDeliveryBytes = 16u << 20;  // KORVANE_AMQP_MAX_DELIVERY_BYTES
    // An application configuration file larger than this reads back as null.
    size_t configMaxFileBytes = 16u << 20;  // KORVANE_CONFIG_MAX_FILE_BYTES
    // What one configuration read-back reads of all the application's files together; a file
    // past it reads back as null.
    size_t readBackMaxBytes = 16u << 20;  // KORVANE_READBACK_MAX_BYTES

    // The worker that downloads, unpacks and talks to the Docker daemon, and its limits. An empty
    // path finds it beside the agent or in ../libexec/korvane/ (worker/client/worker_run.hpp).
    std::string workerPath;                               // KORVANE_WORKER
    uint64_t workerMaxMemoryBytes = uint64_t{512} << 20;  // KORVANE_WORKER_MAX_MEMORY_BYTES, address space
    uint64_t workerMaxFileBytes = uint64_t{16} << 30;     // KORVANE_WORKER_MAX_FILE_BYTES, any one file
    long workerUnpackCpuSeconds = 600;                    // KORVANE_WORKER_UNPACK_CPU_SECONDS
    size_t workerMaxRunning = 8;                          // KORVANE_WORKER_MAX_RUNNING, at once
    long workerWaitSeconds = 1800;                        // KORVANE_WORKER_WAIT_SECONDS, for a free one

    // The brokers' time limits, in whole seconds. The defaults are what the broker and the
    // server rely on; tests shorten them so that a silent broker or a lost connection shows
    // within seconds instead of a minute. The keep-alive is announced in CONNECT, whose field
    // holds at most 65535; so is an AMQP heartbeat in connection.tune-ok.
    uint16_t mqttKeepAliveSeconds = 30;    // KORVANE_MQTT_KEEPALIVE_SECONDS: PINGREQ after this long quiet
    long mqttPingTimeoutSeconds = 10;      // KORVANE_MQTT_PING_TIMEOUT_SECONDS: no PINGRESP, connection lost
    long mqttConnectTimeoutSeconds = 30;   // KORVANE_MQTT_CONNECT_TIMEOUT_SECONDS: one attempt, lookup to CONNACK
    uint16_t amqpHeartbeatSeconds = 10;    // KORVANE_AMQP_HEARTBEAT_SECONDS: proposed; the broker's if smaller
};

// Reads the settings from the process environment (unset or malformed variables leave the
// defaults) and removes the credentials, the AMQP address and the TLS file paths from it,
// overwriting their text in the start-up environment that /proc/<pid>/environ shows. Call it before any thread
// or child process exists: the environment is not safe to change while others read it.
Settings readSettings();

// The process-wide settings, written once by start-up before any other thread exists.
const Settings& settings();
void setSettings(Settings s);

}  // namespace korvane
