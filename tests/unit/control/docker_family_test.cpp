// The "docker" family through Control, against an address where no daemon listens: what the
// family decides on its own (the form checks, the sub-command choice) and that "run" and "rm"
// reach the daemon. Runs against a real daemon are black-box tests.
#include <gtest/gtest.h>

#include "control/control.hpp"
#include "worker/client/http_client.hpp"

using namespace korvane;

namespace {

// Sends docker commands through Control as a whole: sendDocker wraps a payload in an envelope,
// hands it over with a client aimed at a socket path where nothing answers, and returns the result
// for the tests to read. One table holds payloads refused for their form, the other payloads that
// pass it and end in an unknown sub-command, a bad port entry or the connection error, which is
// the sign that a command got as far as the daemon.
const std::string kNoDaemon = "unix:///nonexistent/korvane/docker.sock";
// Built from kNoDaemon, so it must stay below it: these strings are initialised in the order they
// are written.
const std::string kCannotConnect = "Cannot connect to the Docker daemon at " + kNoDaemon + ". Is the docker daemon running?";

Json sendDocker(const std::string& cmdInfo) {
    auto client = model::makeDockerClient({{"DOCKER_HOST", kNoDaemon}});
    CmdControl envelope;
    envelope.CmdType = "docker";
    envelope.RequestId = "r-7";
    envelope.CmdInfo = Json::parse(cmdInfo);
    // What Control prints is captured and dropped. The capture has to end within the same call,
    // because gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    Json result = Control(ConfigInfo{"dev-1", "", ""}, envelope, *client).result;
    testing::internal::GetCapturedStdout();
    return result;
}

}  // namespace

// The payloads miss image or options, lack ports or env, give one of them the wrong type (an
// object or null for ports, a list for env), or are no object at all.
TEST(DockerFamily, PayloadsNotInTheCorrectForm) {
    for (const char* payload : {
             R"({"cmd": "rm", "name": "web"})",
             R"({"cmd": "run", "image": "m", "name": "web", "options": {}})",
             R"({"cmd": "run", "name": "web", "options": {"ports": [], "env": {}}})",
             R"({"cmd": "rm", "image": "x", "name": "web", "options": {"ports": []}})",
             R"({"cmd": "rm", "image": "x", "name": "web", "options": {"ports": {}, "env": {}}})",
             R"({"cmd": "run", "image": "m", "name": "web", "options": {"ports": [], "env": []}})",
             R"({"cmd": "run", "image": "m", "name": "web", "options": {"ports": null, "env": {}}})",
             R"("run web")",
         }) {
        Json result = sendDocker(payload);
        EXPECT_EQ(result["result"]["message"], "This is not the correct form.") << payload;
        EXPECT_EQ(result["status"]["statusCode"], 400) << payload;
        EXPECT_EQ(result["requestId"], "r-7");
        EXPECT_FALSE(result["result"].contains("appName")) << payload;
    }
}

// Member names match in any case (CMD, NAME) and an extra option such as gpu is let through, but
// the sub-command is matched exactly: Run gets 404 where run goes on. The unknown ls gets 404 even
// with options that lack ports and env.
TEST(DockerFamily, SubCommands) {
    struct Case {
        const char* payload;
        const char* sub;
        const char* message;
        std::string err;
        int status;
    } cases[] = {
        {R"({"cmd": "run", "image": "team/model:2", "name": "m1", "options": {"ports": [], "env": {}}})", "run", "",
         kCannotConnect, 400},
        {R"({"CMD": "rm", "Image": "x", "NAME": "m1", "options": {"ports": [], "env": {}, "gpu": true}})", "rm",
         "Failed get container", kCannotConnect, 400},
        {R"({"cmd": "Run", "image": "m", "name": "m1", "options": {"ports": [], "env": {}}})", "Run", "",
         "This command not found.", 404},
        {R"({"cmd": "start", "image": "m", "name": "m1", "options": {"ports": [], "env": {}}})", "start", "",
         "This command not found.", 404},
        {R"({"cmd": "ls", "image": "m", "name": "m1", "options": {"a": 1}})", "ls", "", "This command not found.", 404},
        {R"({"cmd": "run", "image": "m", "name": "m1", "options": {"ports": [1], "env": {}}})", "run", "",
         "invalid port entry 0: an object with \"hostPort\", \"containerPort\" and \"protocol\" expected, got number",
         400},
    };
    // Ports [1] is a list and passes the form check; entry 0 is then refused for being a number,
    // before a connection error could arise.
    for (const auto& c : cases) {
        Json result = sendDocker(c.payload);
        EXPECT_EQ(result["assetCode"], "dev-1");
        EXPECT_EQ(result["result"]["command"], "docker");
        EXPECT_EQ(result["result"]["subCommand"], c.sub) << c.payload;
        EXPECT_EQ(result["result"]["appName"], "m1") << c.payload;
        EXPECT_EQ(result["result"]["message"], c.message) << c.payload;
        EXPECT_EQ(result["result"]["pid"], -1);
        EXPECT_EQ(result["result"]["size"], -1);
        EXPECT_EQ(result["result"]["appRepoPath"], "");
        EXPECT_EQ(result["status"]["errMsg"], c.err) << c.payload;
        EXPECT_EQ(result["status"]["statusCode"], c.status) << c.payload;
        EXPECT_EQ(result["status"]["succeed"], 0);
    }
}
