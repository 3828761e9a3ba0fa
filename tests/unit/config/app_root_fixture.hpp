// A temporary application root with one application "cam", the settings pointing at it and the
// loggers writing to a file in it: the configuration tests and the configuration family's share it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "runtime/log.hpp"
#include "runtime/settings.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace korvane::test {

class AppRootFixture : public ::testing::Test {
protected:
    explicit AppRootFixture(const char* name) : tmp_(name) {}

    void SetUp() override {
        ASSERT_TRUE(tmp_.made());
        std::filesystem::create_directories(root_ + "/app/cam");
        Settings s;
        s.appRoot = root_ + "/app";
        setSettings(s);
        logFd_ = ::open((root_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(logFd_, 0);
        procLog = initError(logFd_);
    }
    void TearDown() override {
        procLog = Logger{};
        ::close(logFd_);
        setSettings(Settings{});
    }

    std::string app(const std::string& name = "") const { return root_ + "/app/cam" + (name.empty() ? "" : "/" + name); }
    void put(const std::string& name, const std::string& content) const {
        std::ofstream(app(name), std::ios::binary) << content;
    }
    std::string content(const std::string& path) const {
        auto text = readWholeFile(path);
        return text ? *text : "<" + text.error().message + ">";
    }
    std::string log() const { return content(root_ + "/log"); }
    // The log without each line's prefix, date, time and source location.
    std::vector<std::string> logMessages() const { return test::logMessages(log()); }

    TempDir tmp_;
    const std::string root_ = tmp_.str();
    int logFd_ = -1;
};

}  // namespace korvane::test
