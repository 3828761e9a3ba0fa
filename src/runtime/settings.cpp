#include "runtime/settings.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/text.hpp"

namespace korvane {

// A secret is copied out and the variable removed and overwritten, so that shell lines, install
// scripts, systemctl and journalctl, which inherit the agent's environment and may read its
// /proc/<pid>/environ, never see it.
static void takeSecret(const char* name, std::string& field) { field = takeEnvironmentVariable(name); }

static void readPath(const char* name, std::string& field) {
    if (std::string value = environmentVariable(name); !value.empty()) field = std::move(value);
}

static void readPositiveSeconds(const char* name, long& field) {
    const std::string value = environmentVariable(name);
    if (value.empty()) return;
    char* end = nullptr;
    errno = 0;
    long seconds = std::strtol(value.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && seconds > 0) field = seconds;
}

// The variable as a whole number in decimal digits alone; absent when unset or unreadable.
static std::optional<unsigned long long> wholeNumberOf(const char* name) {
    const std::string value = environmentVariable(name);
    if (value.empty() || value[0] == '-') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return number;
}

// A positive whole number: size_t for what the agent holds and counts; uint64_t for the worker's
// limits, which may pass 4 GiB on a 32-bit board.
template <class Number>
static void readPositiveNumber(const char* name, Number& field) {
    auto number = wholeNumberOf(name);
    if (number && *number > 0 && *number <= std::numeric_limits<Number>::max()) field = static_cast<Number>(*number);
}

// A whole number of bytes where 0 means something (none kept back); unset or unreadable leaves
// the field absent.
static void readByteCount(const char* name, std::optional<uint64_t>& field) {
    if (auto number = wholeNumberOf(name)) field = *number;
}

Settings readSettings() {
    Settings s;
    takeSecret("KORVANE_MQTT_USER", s.mqttUser);
    takeSecret("KORVANE_MQTT_PASSWORD", s.mqttPassword);
    takeSecret("KORVANE_MQTT_CERT", s.mqttCertificate);
    takeSecret("KORVANE_MQTT_KEY", s.mqttKey);
    takeSecret("KORVANE_MQTT_CA", s.mqttAuthority);
    takeSecret("KORVANE_AMQP_USER", s.amqpUser);
    takeSecret("KORVANE_AMQP_PASSWORD", s.amqpPassword);
    takeSecret("KORVANE_AMQP_URL", s.amqpUrl);
    readPath("KORVANE_CONFIG", s.configPath);
    readPath("KORVANE_LOG", s.logPath);
    readPath("KORVANE_APP_ROOT", s.appRoot);
    readPath("KORVANE_UNIT_DIR", s.unitDir);
    readPositiveSeconds("KORVANE_DOWNLOAD_STALL_SECONDS", s.downloadStallSeconds);
    readByteCount("KORVANE_DISK_RESERVE_BYTES", s.diskReserveBytes);
    readPositiveNumber("KORVANE_OUTPUT_MAX_BYTES", s.outputMaxBytes);
    readPositiveNumber("KORVANE_OUTPUT_BUDGET_BYTES", s.outputBudgetBytes);
    readPositiveNumber("KORVANE_MQTT_MAX_PACKET_BYTES", s.mqttMaxPacketBytes);
    readPositiveNumber("KORVANE_AMQP_MAX_DELIVERY_BYTES", s.amqpMaxDeliveryBytes);
    readPositiveNumber("KORVANE_CONFIG_MAX_FILE_BYTES", s.configMaxFileBytes);
    readPositiveNumber("KORVANE_READBACK_MAX_BYTES", s.readBackMaxBytes);
    readPath("KORVANE_WORKER", s.workerPath);
    readPositiveNumber("KORVANE_WORKER_MAX_MEMORY_BYTES", s.workerMaxMemoryBytes);
    readPositiveNumber("KORVANE_WORKER_MAX_FILE_BYTES", s.workerMaxFileBytes);
    readPositiveSeconds("KORVANE_WORKER_UNPACK_CPU_SECONDS", s.workerUnpackCpuSeconds);
    readPositiveNumber("KORVANE_WORKER_MAX_RUNNING", s.workerMaxRunning);
    readPositiveSeconds("KORVANE_WORKER_WAIT_SECONDS", s.workerWaitSeconds);
    readPositiveNumber("KORVANE_MQTT_KEEPALIVE_SECONDS", s.mqttKeepAliveSeconds);
    readPositiveSeconds("KORVANE_MQTT_PING_TIMEOUT_SECONDS", s.mqttPingTimeoutSeconds);
    readPositiveSeconds("KORVANE_MQTT_CONNECT_TIMEOUT_SECONDS", s.mqttConnectTimeoutSeconds);
    readPositiveNumber("KORVANE_AMQP_HEARTBEAT_SECONDS", s.amqpHeartbeatSeconds);
    return s;
}

static Settings& current() {
    static Settings s;
    return s;
}

const Settings& settings() { return current(); }
void setSettings(Settings s) { current() = std::move(s); }

}  // namespace korvane
