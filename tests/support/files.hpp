// Files a test writes and reads back, and the real tools that make them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::test {

// Writes content to path, making the directories above it, and gives it mode; a failure fails
// the test.
void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Runs a real tool (argv[0] looked up on PATH) in cwd, and fails the test when it does not
// succeed.
void runTool(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace korvane::test
