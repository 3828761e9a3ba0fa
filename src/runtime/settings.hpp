// Process settings and the agent's fixed paths, read once from the environment at start-up.
#pragma once

#include <string>

namespace korvane {

struct Settings {
    // Broker credentials and the AMQP broker address: deployment data, never logged.
    std::string mqttUser;      // KORVANE_MQTT_USER
    std::string mqttPassword;  // KORVANE_MQTT_PASSWORD
    std::string amqpUser;      // KORVANE_AMQP_USER
    std::string amqpPassword;  // KORVANE_AMQP_PASSWORD
    std::string amqpUrl;       // KORVANE_AMQP_URL, host:port

    // Fixed paths; the variables move them for tests and unusual layouts.
    std::string configPath = "/etc/qel/korvane/config.yaml";  // KORVANE_CONFIG
    std::string logPath = "/etc/qel/korvane/korvane.log";     // KORVANE_LOG
    std::string appRoot = "/usr/local/qel/app";               // KORVANE_APP_ROOT
    std::string unitDir = "/etc/systemd/system";              // KORVANE_UNIT_DIR

    // An application download that receives nothing for this long is given up, so a server
    // that stops sending cannot hold its command unanswered forever.
    long downloadStallSeconds = 60;  // KORVANE_DOWNLOAD_STALL_SECONDS, a positive whole number
};

// Reads the settings from the process environment (unset variables leave the defaults).
Settings readSettings();

// The process-wide settings, written once by start-up before any other thread exists.
const Settings& settings();
void setSettings(Settings s);

}  // namespace korvane
