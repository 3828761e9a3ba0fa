// The shell and systemd command families: one process each, its standard output as the outcome.
#pragma once

#include <string>

#include "common/error.hpp"

namespace korvane {

// Runs `sh -c cmd`. Status 200 on exit status 0, else 400 with the process's error text.
Outcome<std::string> runShellLine(const std::string& cmd);

// Runs systemctl with the words of cmd followed by the words of service, without a shell.
Outcome<std::string> runSystemctl(const std::string& cmd, const std::string& service);

}  // namespace korvane
