#include "runtime/settings.hpp"

#include <cerrno>
#include <cstdlib>

namespace korvane {

static void readVariable(const char* name, std::string& field) {
    if (const char* value = std::getenv(name)) field = value;
}

static void readPath(const char* name, std::string& field) {
    const char* value = std::getenv(name);
    if (value && *value) field = value;
}

static void readPositiveSeconds(const char* name, long& field) {
    const char* value = std::getenv(name);
    if (!value || !*value) return;
    char* end = nullptr;
    errno = 0;
    long seconds = std::strtol(value, &end, 10);
    if (errno == 0 && *end == '\0' && seconds > 0) field = seconds;
}

Settings readSettings() {
    Settings s;
    readVariable("KORVANE_MQTT_USER", s.mqttUser);
    readVariable("KORVANE_MQTT_PASSWORD", s.mqttPassword);
    readVariable("KORVANE_AMQP_USER", s.amqpUser);
    readVariable("KORVANE_AMQP_PASSWORD", s.amqpPassword);
    readVariable("KORVANE_AMQP_URL", s.amqpUrl);
    readPath("KORVANE_CONFIG", s.configPath);
    readPath("KORVANE_LOG", s.logPath);
    readPath("KORVANE_APP_ROOT", s.appRoot);
    readPath("KORVANE_UNIT_DIR", s.unitDir);
    readPositiveSeconds("KORVANE_DOWNLOAD_STALL_SECONDS", s.downloadStallSeconds);
    return s;
}

static Settings& current() {
    static Settings s;
    return s;
}

const Settings& settings() { return current(); }
void setSettings(Settings s) { current() = std::move(s); }

}  // namespace korvane
