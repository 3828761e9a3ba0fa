/*
 * Writes and reads whole files and runs external tools for tests, reporting a failed write or tool
 * run as a fatal gtest failure.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/process.hpp"

namespace korvane::test {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    // An error here shows up below, when the file cannot be opened.
    std::error_code ignored;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a late write error still reaches the check.
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void runTool(const std::vector<std::string>& argv, const fs::path& cwd) {
    ProcessResult result = runProcess({argv, StderrMode::Merge, cwd.string()});
    ASSERT_FALSE(result.error) << argv.front() << ": " << result.error->message << "\n" << result.output;
}

}  // namespace korvane::test
