// The "docker" family: run or remove an inference container.
#include "control/family.hpp"
#include "model/model.hpp"

namespace korvane::control {

static bool checkDocker(const CmdDocker& r) {
    return !r.Cmd.empty() && !r.Image.empty() && !r.Name.empty() && r.Options && !r.Options->empty();
}

// Both are required whatever the sub-command; a payload without them is not in the correct form.
static bool optionsHoldPortsAndEnv(const Json& options) {
    auto ports = options.find("ports");
    auto env = options.find("env");
    return ports != options.end() && ports->is_array() && env != options.end() && env->is_object();
}

static Outcome<std::string> runDocker(const Command& c, const CmdDocker& r) {
    const Json& options = *r.Options;
    if (r.Cmd == "run") return InferenceCreate(c.docker, r.Image, r.Name, options["ports"], options["env"]);
    if (r.Cmd == "rm") return InferenceDelete(c.docker, r.Name);
    return {"", Error{kCommandNotFound}, 404};
}

ControlResult controlDocker(const Command& c) {
    auto r = readPayload<CmdDocker>(c);
    if (!checkDocker(r) || !optionsHoldPortsAndEnv(*r.Options)) return {c.formError(), std::nullopt};
    auto outcome = runDocker(c, r);
    return {c.result(r.Name, outcome.value, outcome.error, outcome.status, r.Cmd, "docker"), std::nullopt};
}

}  // namespace korvane::control
