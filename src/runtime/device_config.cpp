/*
 * Reads three text settings out of a YAML mapping, through a table that pairs each key with a
 * member of ConfigInfo. decodeDeviceConfig parses the text, decodeRoot walks the top mapping and
 * readField takes one value. The first error ends the reading, and a yaml-cpp exception becomes
 * the same kind of Error, with its line and column.
 */
#include "runtime/device_config.hpp"

#include <array>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "formats/yaml.hpp"

namespace korvane {

namespace {

Error yamlError(const YAML::Mark& mark, std::string_view message) {
    return yamlErrorAt(mark.line, mark.column, message);
}

struct Field {
    const char* key;
    std::string ConfigInfo::*member;
};

constexpr std::array<Field, 3> kFields{{
    {"assetcode", &ConfigInfo::AssetCode},
    {"devicetype", &ConfigInfo::DeviceType},
    {"mqtturl", &ConfigInfo::MqttUrl},
}};

// Null nodes do not get here, since both callers return on them first; what is neither sequence
// nor mapping is then a scalar.
const char* kindName(const YAML::Node& node) {
    return node.IsSequence() ? "sequence" : node.IsMap() ? "mapping" : "scalar";
}

MaybeError readField(const Field& field, const YAML::Node& value, ConfigInfo& info) {
    if (value.IsNull()) return std::nullopt;  // null, ~ or nothing: the field stays empty
    if (!value.IsScalar())
        return yamlError(value.Mark(), std::string("cannot read a ") + kindName(value) + " as the text of \"" +
                                           field.key + "\"");
    info.*field.member = value.Scalar();  // the literal text: 0012 stays 0012, true stays true
    return std::nullopt;
}

Expected<ConfigInfo> decodeRoot(const YAML::Node& root) {
    ConfigInfo info;
    if (!root.IsDefined() || root.IsNull()) return info;  // empty file or only comments
    if (!root.IsMap())
        return yamlError(root.Mark(), std::string("the top level is a ") + kindName(root) + ", not a mapping");
    // yaml-cpp hands over both entries of a repeated key, so repeats are tracked here. An entry
    // with a null value counts too: "mqtturl:" followed by "mqtturl: x" is an error.
    std::array<bool, kFields.size()> seen{};
    for (const auto& entry : root) {
        if (!entry.first.IsScalar()) continue;
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (entry.first.Scalar() != kFields[i].key) continue;
            if (seen[i])
                return yamlError(entry.first.Mark(),
                                 std::string("mapping key \"") + kFields[i].key + "\" already defined");
            seen[i] = true;
            if (auto err = readField(kFields[i], entry.second, info)) return *err;
        }
    }
    return info;
}

}  // namespace

Expected<ConfigInfo> decodeDeviceConfig(const std::string& yamlText) {
    try {
        return decodeRoot(YAML::Load(yamlText));  // the first document only
    } catch (const YAML::Exception& e) {
        return yamlError(e.mark, e.msg);
    }
}

}  // namespace korvane
