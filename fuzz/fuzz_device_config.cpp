// The device configuration reader. A file it accepts, written again by the agent's YAML writer
// from the three texts it gave, reads back to the same three texts: the literal text of each
// scalar is what the record holds, whatever it looks like.
#include <cstddef>
#include <cstdint>

#include "formats/yaml.hpp"
#include "fuzz_support.hpp"
#include "runtime/device_config.hpp"

using namespace korvane;
using korvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto info = decodeDeviceConfig(text);
    if (!info) {
        require(info.error().message.starts_with("yaml: "), "a refused file says where", info.error().message);
        return 0;
    }
    // The writer can carry only well-formed UTF-8; tabs and line breaks are escaped in quotes.
    for (const std::string* field : {&info->AssetCode, &info->DeviceType, &info->MqttUrl})
        if (!fuzz::isValidUtf8(*field)) return 0;

    Json fields = {{"assetcode", info->AssetCode}, {"devicetype", info->DeviceType}, {"mqtturl", info->MqttUrl}};
    const std::string written = writeYaml(fields);
    auto reread = decodeDeviceConfig(written);
    require(reread.ok(), "the written file reads", written + (reread ? "" : "\n" + reread.error().message));
    require(reread->AssetCode == info->AssetCode, "assetcode survives writing", written);
    require(reread->DeviceType == info->DeviceType, "devicetype survives writing", written);
    require(reread->MqttUrl == info->MqttUrl, "mqtturl survives writing", written);
    return 0;
}
