/*
 * Checks how commands and results are named, written and classified in the protocol. A message
 * built with the key constants goes through JSON text and is decoded in two steps: first the
 * envelope, then its CmdInfo into the payload type the caller picks. Results are examined as JSON
 * for their defaults. Read-backs are covered from both sides: when one follows a command, and how
 * a finished record is recognised as one.
 */
#include <gtest/gtest.h>

#include "formats/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"
#include "protocol/read_back.hpp"
#include "protocol/result.hpp"
#include "protocol/topics.hpp"

using namespace korvane;

TEST(Protocol, TopicsOfADevice) {
    EXPECT_EQ(commandTopic("0012"), "/korvane/0012");
    EXPECT_EQ(resultTopic("0012"), "/korvane/0012/result");
    // An empty code is not rejected; it just leaves two slashes in a row.
    EXPECT_EQ(resultTopic(""), "/korvane//result");
}

// What a sender writes with the key constants is what the device reads.
TEST(Protocol, EnvelopesWrittenWithTheKeysDecode) {
    Json payload{{key::cmd, commands::configJson},
                 {key::appName, "cam"},
                 {key::fileName, "a.json"},
                 {key::parameter, {{"port", 1}}}};
    Json message{{key::cmdType, commands::config}, {key::cmdInfo, payload}, {key::assetCode, "D"},
                 {key::subCmdType, "s"}, {key::requestId, "r-1"}};
    auto envelope = decodeEnvelope(writeJson(message).value());
    ASSERT_TRUE(envelope.ok()) << envelope.error().message;
    EXPECT_EQ(envelope->CmdType, "config");
    EXPECT_EQ(envelope->AssetCode, "D");
    EXPECT_EQ(envelope->SubCmdType, "s");
    EXPECT_EQ(envelope->RequestId, "r-1");
    CmdJson change;
    // decodePayload returns an optional error, so false means that it succeeded.
    EXPECT_FALSE(decodePayload(envelope->CmdInfo, change));
    EXPECT_EQ(change.Cmd, "json");
    EXPECT_EQ(change.AppName, "cam");
    EXPECT_EQ(change.FileName, "a.json");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(change.Parameter, (Json{{"port", 1}}));

    CmdDeploy deploy;
    EXPECT_FALSE(decodePayload(Json{{key::app, "a"}, {key::appName, "n"}, {key::fileUrl, "u"}, {key::fileType, "t"},
                                    {key::image, "i"}},
                               deploy));
    // Each field gets its own letter, so one joined comparison catches a missing field as well as
    // two that were swapped.
    EXPECT_EQ(deploy.App + deploy.AppName + deploy.FileUrl + deploy.FileType + deploy.Image, "anuti");
}

// A pid or size that was not given is -1, which keeps it apart from a real 0, and a result without
// an error counts as a success with status 200.
TEST(Protocol, ResultFieldsLeftOutKeepTheirDefaults) {
    Json r = checkResult({.assetCode = "A", .requestId = "r"});
    EXPECT_EQ(r[key::result][key::pid], -1);
    EXPECT_EQ(r[key::result][key::size], -1);
    EXPECT_EQ(r[key::result][key::message], "");
    EXPECT_EQ(r[key::result][key::appRepoPath], "");
    EXPECT_EQ(r[key::status][key::statusCode], 200);
    EXPECT_EQ(r[key::status][key::succeed], 1);
    EXPECT_EQ(r[key::status][key::errMsg], "");
}

// The rule first depends on the command type, and only config looks at the sub-command as well.
// Success matters just for OnSuccess: Always holds after a failure too, and Never holds after a
// success.
TEST(Protocol, TheReadBackRule) {
    struct Case {
        const char* cmdType;
        const char* cmd;
        ReadBack rule;
    } cases[] = {
        {"config", "yaml", ReadBack::Always},
        {"config", "json", ReadBack::Always},
        {"config", "jsonAdd", ReadBack::Always},
        {"config", "get", ReadBack::Never},   // a change the device does not know
        {"config", "YAML", ReadBack::Never},  // compared with case
        {"config", "", ReadBack::Never},
        {"deploy", "", ReadBack::OnSuccess},
        {"deploy", "yaml", ReadBack::OnSuccess},  // a deploy payload has no cmd to look at
        {"Deploy", "", ReadBack::Never},
        {"bash", "yaml", ReadBack::Never},
        {"delete", "", ReadBack::Never},
    };
    for (const auto& c : cases) EXPECT_EQ(readBackOf(c.cmdType, c.cmd), c.rule) << c.cmdType << " " << c.cmd;

    EXPECT_TRUE(followedByReadBack(ReadBack::Always, false));
    EXPECT_TRUE(followedByReadBack(ReadBack::OnSuccess, true));
    EXPECT_FALSE(followedByReadBack(ReadBack::OnSuccess, false));
    EXPECT_FALSE(followedByReadBack(ReadBack::Never, true));
}

TEST(Protocol, AReadBackIsKnownByItsSubCommand) {
    EXPECT_TRUE(isReadBack(checkResult({.subCommand = kReadBackSubCommand, .command = kReadBackCommand})));
    EXPECT_FALSE(isReadBack(checkResult({.subCommand = "yaml", .command = "config"})));
    EXPECT_FALSE(isReadBack(formError("A", "r")));
    // Here result is a string and in the next check the whole record is an array; both must give
    // false instead of failing on the lookup of a member.
    EXPECT_FALSE(isReadBack(Json{{key::result, "get"}}));
    EXPECT_FALSE(isReadBack(Json::array()));
}
