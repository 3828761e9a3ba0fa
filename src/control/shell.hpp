// The shell and systemd command families' processes: one process each, whose standard output
// (bounded, see common/process.hpp) and exit are the outcome. The result holds the share of the
// output budget that the text takes: keep it until the result built from the text has been
// published.
#pragma once

#include <string>

#include "common/process.hpp"

namespace korvane {

// Runs `sh -c cmd`. The error, when it did not exit with status 0, is the process's error text.
ProcessResult runShellLine(const std::string& cmd);

// Runs systemctl with the words of cmd followed by the words of service, without a shell.
ProcessResult runSystemctl(const std::string& cmd, const std::string& service);

}  // namespace korvane
