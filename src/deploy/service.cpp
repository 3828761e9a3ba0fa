// Application service control through systemctl.
#include <cerrno>
#include <charconv>
#include <unistd.h>
#include <vector>

#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "deploy/deploy.hpp"
#include "runtime/settings.hpp"

namespace korvane::deploy {
namespace {

constexpr const char* kNotFoundProcess = "Not found process";

// "--" ends systemctl's options: a name that begins with a hyphen stays a unit name.
ProcessResult systemctl(std::vector<std::string> verbAndOptions, const std::string& name) {
    std::vector<std::string> argv{"systemctl"};
    for (std::string& word : verbAndOptions) argv.push_back(std::move(word));
    argv.emplace_back("--");
    argv.push_back(name);
    return runProcess({std::move(argv), StderrMode::Discard, {}});
}

// Reads systemd's decimal answer; a sign is accepted, nothing else that is not a digit.
Expected<int64_t> parsePid(const std::string& text) {
    std::string_view digits = text;
    bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, rc] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (rc == std::errc::result_out_of_range)
        return Error{"convert pid \"" + text + "\": value out of range"};
    if (rc != std::errc() || end != digits.data() + digits.size() || (plus && digits.starts_with('-')))
        return Error{"convert pid \"" + text + "\": invalid syntax"};
    return value;
}

AppRecord stoppedRecord(const std::string& name) { return AppRecord{name, -1, std::nullopt}; }

void removeAppDirectory(const std::string& root, const std::string& name) {
    auto rootDir = openDirectory(root);
    // No application root means no application directory either: that counts as removed.
    if (!rootDir) {
        if (::access(root.c_str(), F_OK) != 0 && errno == ENOENT) return;
        procLog.Warn.Printf("Remove app Error: %v\n", rootDir.error());
        return;
    }
    if (auto err = removeTreeAt(rootDir->get(), name, root + "/" + name))
        procLog.Warn.Printf("Remove app Error: %v\n", *err);
}

void removeUnitFile(const std::string& unitDir, const std::string& name) {
    std::string path = unitDir + "/" + name + ".service";
    if (::unlink(path.c_str()) != 0)
        procLog.Error.Printf("Remove service Error: %v\n", Error{"remove " + path + ": " + errnoText(errno)});
}

}  // namespace

Expected<int64_t> GetPid(const std::string& name) {
    auto run = systemctl({"show", "--property=MainPID"}, name);
    if (run.error) {
        procLog.Error.Println("Get pid error: ", *run.error);
        return *run.error;
    }
    // The answer is one "MainPID=1234\n" line: drop its line break, keep what follows "=".
    std::string answer = std::move(run.output);
    if (!answer.empty()) answer.pop_back();
    std::string value = answer.substr(answer.rfind('=') == std::string::npos ? 0 : answer.rfind('=') + 1);
    if (value.empty()) {
        procLog.Error.Println("Not found process: ");
        return Error{kNotFoundProcess};
    }
    auto pid = parsePid(value);
    if (!pid) {
        procLog.Error.Println("Convert pid (string -> int) error: ", pid.error());
        return pid.error();
    }
    // systemd's MainPID is 0 for a unit without a running main process, and for an unknown one.
    if (*pid == 0) {
        procLog.Error.Println("Not found process: ");
        return Error{kNotFoundProcess};
    }
    return *pid;
}

Expected<AppRecord> Start(const std::string& name) {
    auto run = systemctl({"start"}, name);
    if (run.error) {
        procLog.Error.Printf("Start Error: %v\n", *run.error);
        return *run.error;
    }
    auto pid = GetPid(name);
    if (!pid) return pid.error();
    return AppRecord{name, *pid, std::nullopt};
}

Expected<AppRecord> Stop(const std::string& name) {
    auto run = systemctl({"stop"}, name);
    if (run.error) {
        procLog.Error.Printf("Stop Error: %v\n", *run.error);
        return *run.error;
    }
    return stoppedRecord(name);
}

Expected<AppRecord> Delete(const std::string& name) {
    // The name becomes two paths below fixed directories: it must stay one component there.
    if (!isSinglePathComponent(name)) {
        Error refused{"refused application name \"" + name + "\": it must be one path component"};
        procLog.Error.Printf("Delete Error: %v\n", refused);
        return refused;
    }
    const Settings& places = settings();
    removeAppDirectory(places.appRoot, name);
    if (auto run = systemctl({"disable"}, name); run.error) procLog.Error.Printf("Disable Error: %v\n", *run.error);
    if (auto run = systemctl({"stop"}, name); run.error) procLog.Error.Printf("Stop Error: %v\n", *run.error);
    removeUnitFile(places.unitDir, name);
    return stoppedRecord(name);
}

}  // namespace korvane::deploy
