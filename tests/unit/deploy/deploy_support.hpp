// What the application tests share: a temporary directory per test, the fake systemctl and
// journalctl on PATH, the deploy module's loggers on a file of the test's own, and servers the
// tests start.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "deploy/deploy.hpp"
#include "runtime/log.hpp"
#include "runtime/settings.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace korvane::testing {

namespace fs = std::filesystem;
using namespace korvane::test;

// A test's own application root, unit directory and systemd state, with the fakes first on PATH
// and the deploy loggers writing to log.txt in the test directory.
class DeployFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        ASSERT_TRUE(tmp_.made());
        appRoot_ = dir_ / "app";
        unitDir_ = dir_ / "units";
        state_ = dir_ / "systemd";
        fs::create_directories(unitDir_);
        fs::create_directories(state_);
        Settings s;
        s.appRoot = appRoot_.string();
        s.unitDir = unitDir_.string();
        setSettings(s);
        env_.push_back(std::make_unique<ScopedEnv>("PATH", std::string(KORVANE_FAKES_DIR) + ":" + std::getenv("PATH")));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_SYSTEMD_STATE", state_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_SYSTEMD_UNIT_DIR", unitDir_.string()));
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            env_.push_back(std::make_unique<ScopedEnv>(name, ""));
        logFd_ = ::open((dir_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(logFd_, 0);
        warn_ = std::make_unique<LogWriter>(logFd_, "[WARNING] ");
        info_ = std::make_unique<LogWriter>(logFd_, "[INFO] ");
        error_ = std::make_unique<LogWriter>(logFd_, "[ERROR] ");
        procLog = Logger{LogHandle(warn_.get()), LogHandle(info_.get()), LogHandle(error_.get())};
    }

    void TearDown() override {
        procLog = Logger{};
        ::close(logFd_);
        env_.clear();
    }

    std::string log() const { return readFile(dir_ / "log.txt"); }
    std::string calls() const { return readFile(state_ / "calls"); }

    // A unit file as an install script would leave it; mainPid 0 makes a service that dies at once.
    void installUnit(const std::string& name, int mainPid = 4242) const {
        writeFile(unitDir_ / (name + ".service"),
                  "[Service]\nExecStart=/bin/true\nX-FakeMainPID=" + std::to_string(mainPid) + "\n");
    }

    TempDir tmp_{"deploy"};
    fs::path dir_, appRoot_, unitDir_, state_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    int logFd_ = -1;
    std::unique_ptr<LogWriter> warn_, info_, error_;
};

// A background process of the test (a server), ended by its pid when the test is done.
class Background {
public:
    Background(const std::vector<std::string>& argv) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        out_ = ends[0];
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The first line the process prints, waiting at most `deadline`.
    std::string firstLine(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + deadline;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace korvane::testing
