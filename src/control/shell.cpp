#include "control/shell.hpp"

#include <vector>

#include "common/text.hpp"

namespace korvane {

ProcessResult runShellLine(const std::string& cmd) { return runProcess({{"sh", "-c", cmd}, StderrMode::Discard, {}}); }

// No shell: characters a shell would interpret reach systemctl as plain text.
ProcessResult runSystemctl(const std::string& cmd, const std::string& service) {
    std::vector<std::string> argv{"systemctl"};
    for (std::string& word : splitWords(cmd)) argv.push_back(std::move(word));
    for (std::string& word : splitWords(service)) argv.push_back(std::move(word));
    return runProcess({std::move(argv), StderrMode::Discard, {}});
}

}  // namespace korvane
