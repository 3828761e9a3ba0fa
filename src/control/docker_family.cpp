// The "docker" family: run or remove an inference container.
#include "control/family.hpp"
#include "model/model.hpp"

namespace korvane::control {

static bool checkDocker(const CmdDocker& r) {
    return !r.Cmd.empty() && !r.Image.empty() && !r.Name.empty() && r.Options && !r.Options->empty();
}

// "run" and "rm" both need the port list and the environment object; a payload without them is
// not in the correct form. Another sub-command is refused as unknown whatever its options hold.
static bool optionsHoldPortsAndEnv(const Json& options) {
    auto ports = options.find(key::ports);
    auto env = options.find(key::env);
    return ports != options.end() && ports->is_array() && env != options.end() && env->is_object();
}

// What either sub-command reports: a message and an error. A failed create has no message.
struct Reported {
    std::string message;
    MaybeError error;
};

static Reported reported(Expected<std::string> creation) {
    if (!creation) return {"", creation.error()};
    return {std::move(*creation), std::nullopt};
}

static Reported reported(model::Removal removal) { return {std::move(removal.message), std::move(removal.error)}; }

ControlResult controlDocker(const Command& c) {
    auto r = readPayload<CmdDocker>(c);
    if (!checkDocker(r)) return {c.formError(), std::nullopt};
    bool known = r.Cmd == "run" || r.Cmd == "rm";
    if (known && !optionsHoldPortsAndEnv(*r.Options)) return {c.formError(), std::nullopt};

    Reported outcome{"", Error{kCommandNotFound, ErrorKind::NotFound}};
    const Json& options = *r.Options;
    if (r.Cmd == "run")
        outcome = reported(model::InferenceCreate(c.docker, r.Image, r.Name, options[key::ports], options[key::env]));
    if (r.Cmd == "rm") outcome = reported(model::InferenceDelete(c.docker, r.Name));
    return {c.result({.appName = r.Name, .message = std::move(outcome.message), .error = std::move(outcome.error),
                      .subCommand = r.Cmd, .command = "docker"}),
            std::nullopt};
}

}  // namespace korvane::control
