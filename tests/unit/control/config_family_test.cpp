// The "config" family through Control: each change is answered by its outcome and, when the
// operation is known, the read-back of the application's files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/control.hpp"
#include "unit/config/app_root_fixture.hpp"

using namespace korvane;

namespace {

// The application root, with both the family and the module that edits the files logging to
// the fixture's file.
class ConfigFamilyTest : public test::AppRootFixture {
protected:
    ConfigFamilyTest() : AppRootFixture("config-family") {}

    // The change's result and the read-back, as they are published (the read-back holds each
    // file's content as its JSON text until it is written).
    std::pair<Json, std::optional<Json>> run(const std::string& cmdInfo) {
        // The payload is spliced in as raw JSON text, so a test can also pass one that is not an
        // object, such as a quoted string.
        auto envelope = decodeEnvelope(R"({"cmdType":"config","requestId":"r1","cmdInfo":)" + cmdInfo + "}");
        EXPECT_TRUE(envelope.ok());
        // EXPECT does not leave the helper, so a failed decode goes on with an empty CmdControl
        // instead of dereferencing an error.
        ControlResult out =
            Control(ConfigInfo{"DEV-1", "gw", ""}, envelope.ok() ? *envelope : CmdControl{}, model::DockerClient{});
        // Writing and reading back turns that embedded text into real values, which lets the tests
        // compare the message with parsed JSON.
        if (out.configResult) out.configResult = readJson(writeJson(*out.configResult).value()).value();
        return {std::move(out.result), std::move(out.configResult)};
    }
};

TEST_F(ConfigFamilyTest, AChangeIsAnsweredByItsOutcomeAndTheReadBack) {
    put("app.yaml", "fps: 30\n");
    // The key is spelled "filename" here and "fileName" in the other tests; both are accepted.
    auto [first, second] = run(R"({"cmd": "yaml", "appName": "cam", "filename": "app.yaml", "parameter": {"fps": 15}})");
    EXPECT_EQ(first["assetCode"], "DEV-1");
    EXPECT_EQ(first["requestId"], "r1");
    EXPECT_EQ(first["result"]["command"], "config");
    EXPECT_EQ(first["result"]["subCommand"], "yaml");
    EXPECT_EQ(first["result"]["appName"], "cam");
    // The change's own message is the parameter as compact text, not an object as in the
    // read-back.
    EXPECT_EQ(first["result"]["message"], R"({"fps":15})");
    EXPECT_EQ(first["result"]["pid"], -1);
    EXPECT_EQ(first["result"]["size"], -1);
    EXPECT_EQ(first["result"]["appRepoPath"], "");
    EXPECT_EQ(first["status"], Json::parse(R"({"errMsg": "", "statusCode": 200, "succeed": 1})"));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["result"]["subCommand"], "get");
    EXPECT_EQ((*second)["result"]["command"], "config");
    // The file held 30 before, so 15 here shows that the read-back is taken after the change was
    // written.
    EXPECT_EQ((*second)["result"]["message"], Json::parse(R"({"app.yaml": {"fps": 15}})"));
    EXPECT_EQ((*second)["status"], Json::parse(R"({"errMsg": "", "statusCode": 200, "succeed": 1})"));
    EXPECT_EQ((*second)["requestId"], "r1");

    // extra.json does not exist yet; jsonAdd creates it, and the read-back lists it under its file
    // name.
    auto [added, listing] = run(R"({"cmd": "jsonAdd", "appName": "cam", "fileName": "extra.json", "parameter": {"a": 1}})");
    EXPECT_EQ(added["status"]["statusCode"], 200);
    EXPECT_EQ((*listing)["result"]["message"]["extra.json"], Json::parse(R"({"a": 1})"));
}

TEST_F(ConfigFamilyTest, AFailedChangeIsStillFollowedByTheReadBack) {
    put("app.yaml", "fps: 30\n");
    // app.yaml has only "fps". A parameter naming the absent key "gain" is refused, and the
    // read-back below still shows 30.
    auto [first, second] = run(R"({"cmd": "yaml", "appName": "cam", "fileName": "app.yaml", "parameter": {"gain": 1}})");
    EXPECT_EQ(first["result"]["message"], "");
    EXPECT_EQ(first["status"], Json::parse(R"({"errMsg": "The parameter is incorrect. Please check.",
                                               "statusCode": 400, "succeed": 0})"));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["result"]["message"], Json::parse(R"({"app.yaml": {"fps": 30}})"));

    // There is no application "gone", so the change and the read-back both fail, each with its own
    // status. The read-back is still present, with an empty string for its message where a success
    // has an object.
    auto [noApp, noListing] = run(R"({"cmd": "json", "appName": "gone", "fileName": "a.json", "parameter": {}})");
    EXPECT_EQ(noApp["status"]["statusCode"], 400);
    ASSERT_TRUE(noListing);
    EXPECT_EQ((*noListing)["result"]["message"], "");
    EXPECT_EQ((*noListing)["status"]["statusCode"], 400);
    EXPECT_EQ((*noListing)["status"]["errMsg"], "open " + root_ + "/app/gone: no such file or directory");
}

// An application without configuration files is a success with nothing to show: 204.
TEST_F(ConfigFamilyTest, AReadBackOfNoFilesIsASuccessWithNothingToShow) {
    // A file that is not configuration gives the application a directory with nothing to list.
    // With no directory at all the read-back would be the 400 seen above for "gone".
    put("notes.txt", "x");
    auto [first, second] = run(R"({"cmd": "yaml", "appName": "cam", "fileName": "none.yaml", "parameter": {}})");
    EXPECT_EQ(first["status"]["statusCode"], 400);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["status"], Json::parse(R"({"errMsg": "", "statusCode": 204, "succeed": 1})"));
    // An empty object, unlike the empty string of a failed read-back.
    EXPECT_EQ((*second)["result"]["message"], Json::object());
}

TEST_F(ConfigFamilyTest, UnknownOperationsAreRefusedWithoutReadBack) {
    // The operation's name is compared with its case, so "JSON" is unknown although "json" is an
    // operation. A missing cmd and a payload of the wrong kind both leave the name empty.
    for (const auto& [cmdInfo, cmd] : std::vector<std::pair<std::string, std::string>>{
             {R"({"cmd": "JSON", "appName": "cam"})", "JSON"},
             {R"({"cmd": "xml", "appName": "cam"})", "xml"},
             {R"({"appName": "cam"})", ""},
             {R"("a string")", ""},
         }) {
        auto [first, second] = run(cmdInfo);
        EXPECT_FALSE(second) << cmdInfo;
        // The subCommand falls back to "config", and the refused name shows up only in the error
        // text: "xml" gives "json's cmd [xml]: Not found."
        EXPECT_EQ(first["result"]["subCommand"], "config");
        EXPECT_EQ(first["status"]["statusCode"], 404);
        EXPECT_EQ(first["status"]["succeed"], 0);
        EXPECT_EQ(first["status"]["errMsg"], "json's cmd [" + cmd + "]: Not found.");
    }
    // The log covers all four rounds of the loop, so a single line means that an unknown or
    // missing cmd is refused without logging.
    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 1u);  // the string payload
    // The prefix is 24 characters long; what follows it is not checked.
    EXPECT_EQ(lines[0].substr(0, 24), "[ERROR] Unmarshal Error:");
}

}  // namespace
