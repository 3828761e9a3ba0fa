// Reading the agent's log back in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

// The lines of a log text, each as its prefix and its message ("[ERROR] Unmarshal Error: ..."):
// the date, the time and the source location dropped, which differ from run to run.
std::vector<std::string> logMessages(std::string_view logText);

}  // namespace korvane::test
