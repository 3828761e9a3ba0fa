// The shell and systemd command families: one process each, its standard output as the outcome.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/process.hpp"

namespace korvane {

// The process's standard output (bounded, see common/process.hpp) and its outcome, beside the
// share of the output budget that the text holds: keep it until the result built from the text
// has been published.
struct ShellOutcome : Outcome<std::string> {
    OutputReservation reservation{};
};

// Runs `sh -c cmd`. Status 200 on exit status 0, else 400 with the process's error text.
ShellOutcome runShellLine(const std::string& cmd);

// Runs systemctl with the words of cmd followed by the words of service, without a shell.
ShellOutcome runSystemctl(const std::string& cmd, const std::string& service);

}  // namespace korvane
