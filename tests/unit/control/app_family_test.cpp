// The application commands through Control: what each result carries, with the fake systemctl
// on PATH and, for "deploy", an archive served by a real HTTP server on loopback.
#include <gtest/gtest.h>

#include "control/control.hpp"
#include "unit/deploy/deploy_support.hpp"

namespace korvane {
namespace {

using namespace korvane::testing;

// These tests fill in a CmdControl by hand, so decoding is not exercised here. The fixture's
// directory and the fake systemctl's record of its calls last through one test, and the order of
// commands inside a test therefore matters.
class AppCommands : public DeployFixture {
protected:
    // The asset code and request id given here are the ones expectResult() looks for in each
    // result, so both places must change together.
    ControlResult run(const std::string& type, const Json& info, const std::string& subCmdType = "") {
        CmdControl envelope;
        envelope.CmdType = type;
        envelope.CmdInfo = info;
        envelope.RequestId = "req-7";
        envelope.SubCmdType = subCmdType;
        return Control(ConfigInfo{"DEV-9", "gw", ""}, envelope, model::DockerClient{});
    }
};

// The members that tell one result from another; the time stamps are left out. The defaults
// are a success's.
struct Want {
    // A pid or size of -1 stands for "nothing to report", which is also what failures carry.
    // Designated initializers must follow the order of declaration, so moving a member here breaks
    // the calls that name it.
    std::string command, subCommand, appName, message{};
    int64_t pid = -1, size = -1;
    std::string appRepoPath{};
    int succeed = 1, statusCode = 200;
    std::string errMsg{};
};

// EXPECT rather than ASSERT, so one run shows all the members that differ.
void expectResult(const Json& r, const Want& e) {
    EXPECT_EQ(r["assetCode"], "DEV-9");
    EXPECT_EQ(r["requestId"], "req-7");
    const Json& result = r["result"];
    EXPECT_EQ(result["command"], e.command);
    EXPECT_EQ(result["subCommand"], e.subCommand);
    EXPECT_EQ(result["appName"], e.appName);
    EXPECT_EQ(result["message"], e.message);
    EXPECT_EQ(result["pid"], e.pid);
    EXPECT_EQ(result["size"], e.size);
    EXPECT_EQ(result["appRepoPath"], e.appRepoPath);
    EXPECT_EQ(r["status"]["succeed"], e.succeed);
    EXPECT_EQ(r["status"]["statusCode"], e.statusCode);
    EXPECT_EQ(r["status"]["errMsg"], e.errMsg);
}

// A form error names the application under "name", while the ordinary results read by
// expectResult() use "appName". That key tells it from other 400 answers.
bool isFormError(const Json& r) {
    return r["status"]["statusCode"] == 400 && r["status"]["errMsg"] == "This is not the correct form." &&
           r["result"].contains("name");
}

TEST_F(AppCommands, ServiceCommandsReportTheirRecords) {
    // The unit is installed with the process id that start and pid must report: 812.
    installUnit("web", 812);
    auto start = run("appStart", {{"appName", "web"}});
    expectResult(start.result,
                 {.command = "deploy", .subCommand = "appStart", .appName = "web", .message = "web", .pid = 812});
    // The key is in capitals on purpose: payload keys match in any case.
    auto pid = run("pid", {{"APPNAME", "web"}});
    expectResult(pid.result, {.command = "app", .subCommand = "pid", .appName = "web", .message = "812", .pid = 812});
    auto stop = run("appStop", {{"appName", "web"}});
    expectResult(stop.result, {.command = "deploy", .subCommand = "appStop", .appName = "web", .message = "web"});
    // The same question as before the stop now fails, which shows that appStop reached the unit.
    // The pid falls back to -1.
    auto stopped = run("pid", {{"appName", "web"}});
    expectResult(stopped.result,
                 {.command = "app", .subCommand = "pid", .appName = "web", .succeed = 0, .statusCode = 400,
                  .errMsg = "Not found process"});
    // No unit of this name was installed, so the error is systemctl's own exit status and the
    // message stays empty.
    auto unknown = run("appStart", {{"appName", "nosuch"}});
    expectResult(unknown.result,
                 {.command = "deploy", .subCommand = "appStart", .appName = "nosuch", .succeed = 0,
                  .statusCode = 400, .errMsg = "exit status 5"});
    for (const auto* r : {&start, &pid, &stop, &stopped, &unknown}) EXPECT_FALSE(r->configResult);
}

TEST_F(AppCommands, DeleteAndItsChecks) {
    // Nothing called ghost was ever installed, yet deleting it is a success.
    auto del = run("delete", {{"appName", "ghost"}});
    expectResult(del.result, {.command = "deploy", .subCommand = "delete", .appName = "ghost", .message = "ghost"});
    EXPECT_FALSE(del.configResult);

    // An empty name and a payload that is not an object end in the same form error.
    EXPECT_TRUE(isFormError(run("delete", {{"appName", ""}}).result));
    EXPECT_TRUE(isFormError(run("delete", "ghost").result));
    // A name of ".." is not empty but is still refused. The wording of the error is left open
    // here.
    auto refused = run("delete", {{"appName", ".."}});
    EXPECT_EQ(refused.result["status"]["statusCode"], 400);
    EXPECT_EQ(refused.result["result"]["pid"], -1);

    // No check for appStop: the empty name goes to systemctl, which refuses it.
    auto stop = run("appStop", Json::object());
    expectResult(stop.result,
                 {.command = "deploy", .subCommand = "appStop", .appName = "", .succeed = 0, .statusCode = 400,
                  .errMsg = "exit status 5"});
    // The record puts each argument in brackets on its own line, so "[]" after "[--]" is the empty
    // name, passed on as a real argument.
    EXPECT_NE(calls().find("[stop]\n[--]\n[]\n"), std::string::npos) << calls();
}

TEST_F(AppCommands, DeployIsAnsweredByItsResultAndTheReadBack) {
    fs::path served = dir_ / "served";
    // The script takes the unit's name from its first argument and writes the unit with 77 as its
    // process id. That is where the pid expected below comes from.
    writeFile(dir_ / "src" / "myapp" / "install.sh",
              "printf '[Service]\\nX-FakeMainPID=77\\n' > \"$FAKE_SYSTEMD_UNIT_DIR/$1.service\"\n"
              "systemctl start \"$1\"\n");
    writeFile(dir_ / "src" / "myapp" / "app.json", R"({"port": 8080})");
    fs::create_directories(served);
    // Packing from inside src makes the paths in the archive begin with myapp/.
    runTool({"tar", "-czf", (served / "myapp-1.2.tar.gz").string(), "myapp"}, dir_ / "src");
    Background server({"/usr/bin/python3", std::string(KORVANE_FAKES_ROOT) + "/archive_server.py", served.string(),
                       (dir_ / "requests.log").string()});
    // The server's first line of output is its port.
    std::string base = "http://127.0.0.1:" + server.firstLine();

    Json info{{"appName", "demo"}, {"app", "myapp"}, {"fileUrl", base + "/files/myapp-1.2.tar.gz"}, {"fileType", "x"}};
    auto deployed = run("deploy", info, "install");
    // The size is read from the packed file because compressed archives need not come out equally
    // long on each run.
    auto size = static_cast<int64_t>(fs::file_size(served / "myapp-1.2.tar.gz"));
    // The repository path is the "app" value, a colon and the file name up to its first dot:
    // myapp-1.2.tar.gz gives myapp:myapp-1. The subCommand is "deploy" even though "install" was
    // passed.
    expectResult(deployed.result,
                 {.command = "deploy", .subCommand = "deploy", .appName = "demo", .message = "demo", .pid = 77,
                  .size = size, .appRepoPath = "myapp:myapp-1"});
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(deployed.configResult);
    const Json& readBack = *deployed.configResult;
    EXPECT_EQ(readBack["result"]["command"], "config");
    EXPECT_EQ(readBack["result"]["subCommand"], "get");
    EXPECT_EQ(readBack["result"]["appName"], "demo");
    EXPECT_EQ(readBack["requestId"], "req-7");
    EXPECT_TRUE(readBack["result"]["message"].is_object()) << readBack.dump();

    info["fileType"] = "";
    auto noType = run("deploy", info);
    EXPECT_TRUE(isFormError(noType.result));
    EXPECT_FALSE(noType.configResult);

    // The type is put back first. Otherwise the form check would answer again and the download
    // would not be tried.
    info["fileType"] = "x";
    info["fileUrl"] = base + "/status/404/other-2.tar.gz";
    auto refused = run("deploy", info);
    // The repository path is already filled in when the download fails, while pid and size are
    // still -1.
    expectResult(refused.result,
                 {.command = "deploy", .subCommand = "deploy", .appName = "demo", .appRepoPath = "myapp:other-2",
                  .succeed = 0, .statusCode = 400, .errMsg = "Download error: 404 Not Found"});
    EXPECT_FALSE(refused.configResult);
}

}  // namespace
}  // namespace korvane
