#include "control/shell.hpp"

#include <vector>

#include "common/text.hpp"

namespace korvane {
namespace {

// Both families report a process the same way: what it wrote to standard output, and
// whatever kept it from exiting with status 0.
ShellOutcome processOutcome(ProcessResult result) {
    ShellOutcome outcome;
    outcome.value = std::move(result.output);
    outcome.error = std::move(result.error);
    outcome.status = outcome.error ? 400 : 200;
    outcome.reservation = std::move(result.reservation);
    return outcome;
}

}  // namespace

ShellOutcome runShellLine(const std::string& cmd) {
    return processOutcome(runProcess({{"sh", "-c", cmd}, StderrMode::Discard, {}}));
}

// No shell: characters a shell would interpret reach systemctl as plain text.
ShellOutcome runSystemctl(const std::string& cmd, const std::string& service) {
    std::vector<std::string> argv{"systemctl"};
    for (std::string& word : splitWords(cmd)) argv.push_back(std::move(word));
    for (std::string& word : splitWords(service)) argv.push_back(std::move(word));
    return processOutcome(runProcess({std::move(argv), StderrMode::Discard, {}}));
}

}  // namespace korvane
