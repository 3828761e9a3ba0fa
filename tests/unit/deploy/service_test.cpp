// Service control against the test's own systemctl, which keeps unit state in a directory.
#include <gtest/gtest.h>

#include "deploy/deploy.hpp"
#include "deploy_support.hpp"

namespace korvane {
namespace {

using namespace korvane::testing;

class Service : public DeployFixture {};

template <class T>
std::string errorText(const Expected<T>& outcome) { return outcome ? "<none>" : outcome.error().message; }

// The arguments of each systemctl call the fake saw, one vector per call.
std::vector<std::vector<std::string>> callsOf(const std::string& log) {
    // Starts with one empty call, so the first argument has somewhere to go before any end marker
    // is seen.
    std::vector<std::vector<std::string>> calls(1);
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        // Argument lines carry one extra character at each end, which substr strips. An argument
        // that is itself "--end--" is therefore logged as nine characters and isn't taken for the
        // marker.
        if (line == "--end--") calls.emplace_back();
        else calls.back().push_back(line.substr(1, line.size() - 2));
    }
    // Each marker opens a new call, so the last one is always empty and is dropped here. An empty
    // log gives no calls at all.
    calls.pop_back();
    return calls;
}

TEST_F(Service, GetPidReadsTheMainPidWithAllItsDigits) {
    // The one-digit pid guards the shortest answer: cutting one character too many would leave
    // nothing of 7, but still a plausible 123 of 1234.
    for (int pid : {1234, 7}) {
        installUnit("demo", pid);
        ASSERT_TRUE(deploy::Start("demo").ok());
        auto outcome = deploy::GetPid("demo");
        EXPECT_EQ(outcome.value(), pid);
        EXPECT_TRUE(outcome.ok());
    }
    auto seen = callsOf(calls());
    EXPECT_EQ(seen.back(), (std::vector<std::string>{"show", "--property=MainPID", "--", "demo"}));
}

TEST_F(Service, GetPidOfAStoppedOrUnknownServiceFails) {
    installUnit("demo");
    for (const char* name : {"demo", "never-installed"}) {
        auto outcome = deploy::GetPid(name);
        EXPECT_EQ(errorText(outcome), "Not found process");
    }
    EXPECT_NE(log().find("[ERROR] "), std::string::npos);
    EXPECT_NE(log().find(": Not found process: \n"), std::string::npos) << log();
}

TEST_F(Service, GetPidReadsOddAnswersAsSystemdWouldBeRead) {
    // A systemctl of the test's own that answers whatever ANSWER holds.
    fs::path bin = dir_ / "bin";
    // printf '%s' adds no newline and leaves backslashes alone, so each case decides exactly which
    // bytes are read, including whether the line is ended.
    writeFile(bin / "systemctl", "#!/bin/sh\nprintf '%s' \"$ANSWER\"\nexit ${CODE:-0}\n", 0755);
    // Put in front of the old PATH so that this script is found before any other systemctl.
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    struct Case {
        std::string answer;
        int code;
        int64_t pid;
        std::string error;
    };
    // An empty error means success, and a pid of -1 stands for no value. In the last row the
    // answer holds a usable pid, yet exit code 3 decides the outcome.
    const Case cases[] = {
        {"MainPID=+812\n", 0, 812, ""},
        {"MainPID=\n", 0, -1, "Not found process"},
        {"", 0, -1, "Not found process"},
        {"MainPID=12ab\n", 0, -1, "convert pid \"12ab\": invalid syntax"},
        {"812", 0, 81, ""},  // no line break: its last digit is taken for one
        {"garbage\n", 0, -1, "convert pid \"garbage\": invalid syntax"},
        {"MainPID=1\n", 3, -1, "exit status 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ScopedEnv answer("ANSWER", c.answer);
        ScopedEnv code("CODE", std::to_string(c.code));
        auto outcome = deploy::GetPid("demo");
        EXPECT_EQ(outcome ? *outcome : -1, c.pid);
        EXPECT_EQ(errorText(outcome), c.error.empty() ? "<none>" : c.error);
    }
    EXPECT_NE(log().find(": Get pid error:  exit status 3\n"), std::string::npos) << log();
    // The match stops before the quoted value, so either of the two unparsable answers satisfies
    // it.
    EXPECT_NE(log().find(": Convert pid (string -> int) error:  convert pid"), std::string::npos) << log();
}

TEST_F(Service, StartAndStop) {
    installUnit("demo", 812);
    auto started = deploy::Start("demo");
    ASSERT_TRUE(started.ok()) << errorText(started);
    EXPECT_EQ(started->name, "demo");
    EXPECT_EQ(started->pid, 812);

    for (int round = 0; round < 2; ++round) {  // stopping a stopped service succeeds too
        auto stopped = deploy::Stop("demo");
        ASSERT_TRUE(stopped.ok()) << errorText(stopped);
        EXPECT_EQ(stopped->pid, -1);
    }
    EXPECT_FALSE(deploy::GetPid("demo").ok());
}

TEST_F(Service, StartFailures) {
    auto unknown = deploy::Start("nosuch");
    EXPECT_EQ(errorText(unknown), "exit status 5");
    EXPECT_FALSE(unknown.ok());

    installUnit("dies", 0);  // starts, but its main process is gone at once
    // Start fails with the same message as GetPid: a start that leaves no main process isn't
    // reported as a success.
    auto dies = deploy::Start("dies");
    EXPECT_EQ(errorText(dies), "Not found process");

    auto stopUnknown = deploy::Stop("nosuch");
    EXPECT_EQ(errorText(stopUnknown), "exit status 5");
    EXPECT_NE(log().find(": Stop Error: exit status 5\n"), std::string::npos) << log();
}

TEST_F(Service, NamesReachSystemctlAsOneArgumentAfterTheEndOfOptions) {
    fs::path marker = dir_ / "marker";
    // A shell given this name unquoted would run touch and create the marker, so the marker's
    // absence shows that the name wasn't interpreted.
    const std::string hostile = "x; touch " + marker.string();
    for (const std::string& name : {hostile, std::string("--help")}) {
        (void)deploy::Start(name);  // only the calls count here
        (void)deploy::Stop(name);
        (void)deploy::GetPid(name);
    }
    EXPECT_FALSE(fs::exists(marker));
    auto seen = callsOf(calls());
    // Two names times three calls. Start adds only its "start" call here, with no "show" after it,
    // because the start itself fails; so index 3 is the first call for "--help".
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"start", "--", hostile}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"stop", "--", hostile}));
    EXPECT_EQ(seen[3], (std::vector<std::string>{"start", "--", "--help"}));
}

TEST_F(Service, DeleteRemovesEverythingAnInstallLeft) {
    installUnit("demo");
    ASSERT_TRUE(deploy::Start("demo").ok());
    writeFile(appRoot_ / "demo" / "install.sh", "echo\n");
    writeFile(appRoot_ / "demo" / "deep" / "er" / "file", "x");
    writeFile(dir_ / "keep" / "file", "kept\n");
    fs::create_symlink(dir_ / "keep", appRoot_ / "demo" / "link");  // removed, not followed
    // A neighbouring application, there to show that only demo's own directory is removed.
    writeFile(appRoot_ / "other" / "file", "other app\n");

    auto outcome = deploy::Delete("demo");
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->name, "demo");
    EXPECT_EQ(outcome->pid, -1);
    EXPECT_FALSE(fs::exists(appRoot_ / "demo"));
    EXPECT_FALSE(fs::exists(unitDir_ / "demo.service"));
    EXPECT_EQ(readFile(dir_ / "keep" / "file"), "kept\n");
    EXPECT_EQ(readFile(appRoot_ / "other" / "file"), "other app\n");
    EXPECT_FALSE(deploy::GetPid("demo").ok());
    auto seen = callsOf(calls());
    // Counted from the end: the GetPid just above made the last call, so disable and stop are the
    // third and second from last. Another deploy call before this point would shift them.
    EXPECT_EQ(seen[seen.size() - 3], (std::vector<std::string>{"disable", "--", "demo"}));
    EXPECT_EQ(seen[seen.size() - 2], (std::vector<std::string>{"stop", "--", "demo"}));
}

TEST_F(Service, DeleteOfANeverInstalledApplicationLogsAndSucceeds) {
    auto outcome = deploy::Delete("ghost");
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->pid, -1);
    std::string text = log();
    EXPECT_EQ(text.find("Remove app Error"), std::string::npos) << text;  // a missing directory is removed
    // Disable, stop and the unit file's removal each fail and are logged, yet none of them ends
    // the deletion early or changes its result.
    EXPECT_NE(text.find(": Disable Error: exit status 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Stop Error: exit status 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Remove service Error: remove " + unitDir_.string() +
                        "/ghost.service: no such file or directory\n"),
              std::string::npos)
        << text;
}

TEST_F(Service, DeleteRefusesNamesThatAreNotOnePathComponent) {
    writeFile(appRoot_ / "a" / "file", "x");
    writeFile(dir_ / "b.service", "x");
    // Joined to the application root, "", "." and "a/.." all lead back to the root itself, and
    // ".." to its parent. The explicit length 3 keeps the NUL inside the last name; without it the
    // string would end at "a", a valid name whose directory exists.
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/.."),
                                    std::string("../b"), std::string("a\0b", 3)}) {
        auto outcome = deploy::Delete(name);
        EXPECT_FALSE(outcome.ok()) << name;
        EXPECT_FALSE(outcome.ok());
    }
    EXPECT_TRUE(fs::exists(appRoot_ / "a" / "file"));
    EXPECT_TRUE(fs::exists(dir_ / "b.service"));
    // Holds only if the name is checked before the first step of Delete, not just before files are
    // removed.
    EXPECT_EQ(calls(), "");  // systemctl was never asked
}

}  // namespace
}  // namespace korvane
