// The "config" family: a change of one configuration file, answered by its outcome and then by a
// fresh read-back of all the application's configuration files.
#include <array>

#include "config/config.hpp"
#include "control/family.hpp"

namespace korvane::control {

namespace {

using ConfigChange = Expected<std::string> (*)(const std::string&, const std::string&, const Json&);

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
    Expected<Json> listing = config::GetConfig(appName);
    ResultFields fields{.assetCode = assetCode, .requestId = requestId, .appName = appName,
                        .subCommand = kReadBackSubCommand, .command = kReadBackCommand};
    if (!listing) {
        fields.error = listing.error();
        fields.statusCode = statusOf(fields.error);
    } else {
        // An application without configuration files: a success with nothing to show.
        fields.statusCode = listing->empty() ? 204 : 200;
        fields.jsonMessage = Json::object();
    }
    Json result = checkResult(fields);
    // Moved into its place rather than copied there: the listing may hold megabytes.
    if (listing) result[key::result][key::message] = std::move(*listing);
    return result;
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
        Error notFound{"json's cmd [" + r.Cmd + "]: Not found.", ErrorKind::NotFound};
        return {c.result({.appName = r.AppName, .error = notFound, .subCommand = c.envelope.CmdType,
                          .command = "config"}),
                std::nullopt};
    }
    // A command without a parameter object changes nothing and rewrites the file normalised.
    Expected<std::string> outcome = change(r.FileName, r.AppName, r.Parameter.value_or(Json()));
    Json first = c.result({.appName = r.AppName, .message = outcome ? *outcome : std::string(),
                           .error = errorOf(outcome), .subCommand = r.Cmd, .command = "config"});
    return {std::move(first), readBackAfter(c, r.Cmd, r.AppName, outcome.ok())};
}

}  // namespace korvane::control
