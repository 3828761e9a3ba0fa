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
    {commands::configYaml, config::YamlChange},
    {commands::configJson, config::JsonChange},
    {commands::configJsonAdd, config::JsonAdd},
}};

ConfigChange findOperation(const std::string& cmd) {
    for (const ConfigOperation& op : kConfigOperations)
        if (op.cmd == cmd) return op.run;
    return nullptr;
}

Json getConfig(const std::string& appName, const std::string& assetCode, const std::string& requestId) {
    Outcome<Json> listing = config::GetConfig(appName);
    std::optional<Json> jsonData;
    if (!listing.error) jsonData = std::move(listing.value);
    return checkResult({.assetCode = assetCode, .requestId = requestId, .appName = appName, .error = listing.error,
                        .statusCode = listing.status, .subCommand = kReadBackSubCommand,
                        .command = kReadBackCommand, .jsonMessage = std::move(jsonData)});
}

}  // namespace

std::optional<Json> readBackAfter(const Command& c, std::string_view cmd, const std::string& appName, bool succeeded) {
    if (!followedByReadBack(readBackOf(c.envelope.CmdType, cmd), succeeded)) return std::nullopt;
    return getConfig(appName, c.config.AssetCode, c.envelope.RequestId);
}

ControlResult controlConfig(const Command& c) {
    auto r = readPayload<CmdJson>(c);
    ConfigChange change = findOperation(r.Cmd);
    if (!change) {
        Error notFound{"json's cmd [" + r.Cmd + "]: Not found."};
        return {c.result({.appName = r.AppName, .error = notFound, .statusCode = 404, .subCommand = c.envelope.CmdType,
                          .command = "config"}),
                std::nullopt};
    }
    // A command without a parameter object changes nothing and rewrites the file normalised.
    Outcome<std::string> outcome = change(r.FileName, r.AppName, r.Parameter.value_or(Json()));
    const bool succeeded = !outcome.error;
    Json first = c.result({.appName = r.AppName, .message = outcome.value, .error = std::move(outcome.error),
                           .statusCode = outcome.status, .subCommand = r.Cmd, .command = "config"});
    return {std::move(first), readBackAfter(c, r.Cmd, r.AppName, succeeded)};
}

}  // namespace korvane::control
