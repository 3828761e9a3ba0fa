// The "config" family: a change of one configuration file, answered by its outcome and then by a
// fresh read-back of all the application's configuration files.
#include <array>

#include "config/config.hpp"
#include "control/family.hpp"

namespace korvane::control {

namespace {

using ConfigChange = Outcome<std::string> (*)(const std::string&, const std::string&, const Json&);

struct ConfigOperation {
    std::string_view cmd;
    ConfigChange run;
};

// Compared byte for byte, with case.
constexpr std::array<ConfigOperation, 3> kConfigOperations{{
    {"yaml", config::YamlChange},
    {"json", config::JsonChange},
    {"jsonAdd", config::JsonAdd},
}};

ConfigChange findOperation(const std::string& cmd) {
    for (const ConfigOperation& op : kConfigOperations)
        if (op.cmd == cmd) return op.run;
    return nullptr;
}

}  // namespace

Json getConfig(const std::string& appName, const std::string& assetCode, const std::string& requestId) {
    Outcome<Json> listing = config::GetConfig(appName);
    std::optional<Json> jsonData;
    if (!listing.error) jsonData = std::move(listing.value);
    return checkResult(assetCode, appName, "", listing.error, listing.status, "get", "config", requestId, -1, -1,
                       jsonData, "");
}

ControlResult controlConfig(const Command& c) {
    auto r = readPayload<CmdJson>(c);
    ConfigChange change = findOperation(r.Cmd);
    if (!change) {
        Error notFound{"json's cmd [" + r.Cmd + "]: Not found."};
        return {c.result(r.AppName, "", notFound, 404, c.envelope.CmdType, "config"), std::nullopt};
    }
    // A command without a parameter object changes nothing and rewrites the file normalised.
    Outcome<std::string> outcome = change(r.FileName, r.AppName, r.Parameter.value_or(Json()));
    Json first = c.result(r.AppName, outcome.value, outcome.error, outcome.status, r.Cmd, "config");
    return {std::move(first), getConfig(r.AppName, c.config.AssetCode, c.envelope.RequestId)};
}

}  // namespace korvane::control
