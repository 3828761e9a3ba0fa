// The shell and systemd families, against real programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/shell.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Runs command lines and systemctl calls as real processes and compares their output and error
// text. Shell lines go to a real shell, while systemctl is a script that a test writes into its
// temporary directory and puts first on PATH, so that its output shows exactly which arguments
// arrived. An absent error reads as an empty string here, which lets success and failure share one
// comparison.
std::string errorText(const MaybeError& error) { return error ? error->message : ""; }

class ShellFamilyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.made()); }

    // Must stay above dir_, which is a reference into it and is bound when the fixture is built.
    test::TempDir tmp_{"shell"};
    const fs::path& dir_ = tmp_.path();
};

// Standard output is kept even when the line fails, and standard error is not part of it. A shell
// that kills itself is reported by its signal, not by an exit status.
TEST_F(ShellFamilyTest, ShellLineOutcomes) {
    const struct {
        std::string line;
        std::string message{};
        std::string error{};
    } cases[] = {
        {.line = "echo hello", .message = "hello\n"},
        {.line = "printf 'out\\n'; exit 3", .message = "out\n", .error = "exit status 3"},
        {.line = "echo only-errors >&2; false", .error = "exit status 1"},
        {.line = "echo a | tr a b; X=c; echo $X; echo d > /dev/null", .message = "b\nc\n"},
        {.line = "kill -KILL $$", .error = "signal: killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ProcessResult outcome = runShellLine(c.line);
        EXPECT_EQ(outcome.output, c.message);
        EXPECT_EQ(errorText(outcome.error), c.error);
    }
}

TEST_F(ShellFamilyTest, SystemctlGetsWordsAsArgumentsWithoutAShell) {
    writeFile(dir_ / "systemctl",
              "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done\n"
              "[ \"$1\" = fail ] && exit 5\nexit 0\n",
              0755);
    // The unit text holds "; touch" and this path: a shell would create the file, whereas plain
    // word splitting passes "a.service;" and "touch" on as arguments.
    const std::string marker = (dir_ / "marker").string();
    test::ScopedEnv path("PATH", dir_.string() + ":/usr/bin:/bin");

    ProcessResult outcome =
        runSystemctl("  show\t-p  MainPID ", "a.service; touch " + marker + "  b.service\n");
    EXPECT_EQ(outcome.output, "show\n-p\nMainPID\na.service;\ntouch\n" + marker + "\nb.service\n");
    EXPECT_EQ(errorText(outcome.error), "");
    EXPECT_FALSE(fs::exists(marker));

    // The unexpanded $(id) in the output shows again that no shell reads the words.
    outcome = runSystemctl("fail", "$(id)");
    EXPECT_EQ(outcome.output, "fail\n$(id)\n");
    EXPECT_EQ(errorText(outcome.error), "exit status 5");
}

TEST_F(ShellFamilyTest, MissingSystemctlIsAStartFailure) {
    // PATH names just the test's own directory, where this test has written no systemctl, so the
    // lookup fails even on a machine that has one.
    test::ScopedEnv path("PATH", dir_.string());
    ProcessResult outcome = runSystemctl("start", "x.service");
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(errorText(outcome.error),
              "exec: \"systemctl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace korvane
