// The device configuration file: who the device is and where its MQTT broker is.
#pragma once

#include <string>

#include "common/error.hpp"

namespace korvane {

struct ConfigInfo {
    std::string AssetCode;
    std::string DeviceType;
    std::string MqttUrl;
};

// Decodes the YAML text strictly: a mapping (or nothing) at the top; "assetcode",
// "devicetype", "mqtturl" as the literal text of their scalars; null leaves a field empty;
// a sequence or mapping as their value, or one of them twice, is an error naming line and
// column; other keys are ignored; only the first document counts.
Expected<ConfigInfo> decodeDeviceConfig(const std::string& yamlText);

}  // namespace korvane
