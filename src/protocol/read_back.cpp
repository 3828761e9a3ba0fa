/*
 * Decides from a command's type and its "cmd" whether a second result follows the first, and tells
 * that second result from others by its "subCommand".
 */
#include "protocol/read_back.hpp"

#include "protocol/keys.hpp"

namespace korvane {

namespace {

bool isKnownConfigChange(std::string_view cmd) {
    return cmd == commands::configYaml || cmd == commands::configJson || cmd == commands::configJsonAdd;
}

}  // namespace

ReadBack readBackOf(std::string_view cmdType, std::string_view cmd) {
    if (cmdType == commands::config && isKnownConfigChange(cmd)) return ReadBack::Always;
    if (cmdType == commands::deploy) return ReadBack::OnSuccess;
    return ReadBack::Never;
}

bool followedByReadBack(ReadBack rule, bool succeeded) {
    switch (rule) {
        case ReadBack::Never: return false;
        case ReadBack::Always: return true;
        case ReadBack::OnSuccess: return succeeded;
    }
    // Reached only with a value that is none of the enumerators.
    return false;
}

bool isReadBack(const Json& result) {
    if (!result.is_object()) return false;
    auto inner = result.find(key::result);
    if (inner == result.end() || !inner->is_object()) return false;
    // The kind is checked before get_ref, which throws on a value that is not a string.
    auto sub = inner->find(key::subCommand);
    return sub != inner->end() && sub->is_string() && sub->get_ref<const std::string&>() == kReadBackSubCommand;
}

}  // namespace korvane
