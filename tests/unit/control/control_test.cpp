/*
 * Sends raw JSON messages through decodeEnvelope() and Control, then checks the result, the
 * optional second result and what was logged. The fixture points the process-wide procLog at a
 * file in a temporary directory and puts it back after each test, along with the output bounds.
 * Most tests go through run(), which keeps just the two JSON values; the test of the output budget
 * keeps the whole ControlResult, because its lifetime is what is being checked. Two tests call the
 * decoders directly, to see fields and errors that a result does not show.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/text.hpp"
#include "control/control.hpp"
#include "protocol/envelope.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;

namespace {

// Control with its error logger on a temporary file, so tests can see what it logged.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.made());
        fd_ = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
        procLog = initError(fd_);
    }
    // The logger is replaced before the descriptor is closed, so procLog is not left pointing at a
    // closed one. The bounds are reset here because they are process-wide and a test that lowers
    // them would otherwise affect later ones.
    void TearDown() override {
        setOutputBounds(OutputBounds{});
        procLog = Logger{};
        ::close(fd_);
    }

    // The two results alone.
    std::pair<Json, std::optional<Json>> run(std::string_view message) {
        // The ControlResult ends with this function and lets go of what it holds, so a test that
        // looks at held output must call control() instead.
        ControlResult out = control(message);
        return {std::move(out.result), std::move(out.configResult)};
    }
    // A message that does not decode fails the test but still goes on, as an empty CmdControl.
    ControlResult control(std::string_view message) {
        auto envelope = decodeEnvelope(message);
        EXPECT_TRUE(envelope.ok()) << message;
        return Control(ConfigInfo{"DEV-1", "gw", ""}, envelope.ok() ? *envelope : CmdControl{}, model::DockerClient{});
    }
    std::string log() const { return readWholeFile(dir_ + "/log").value(); }

    // Must stay above dir_, which is initialized from it: members are initialized in the order
    // they are declared.
    test::TempDir tmp_{"control"};
    const std::string dir_ = tmp_.str();
    int fd_ = -1;
};

// The form error carries the key "name" in place of "appName", so both its presence and the
// other's absence are checked.
bool isFormError(const Json& r) {
    return r["status"]["statusCode"] == 400 && r["status"]["errMsg"] == "This is not the correct form." &&
           r["result"].contains("name") && !r["result"].contains("appName");
}

}  // namespace

TEST_F(ControlTest, UnknownTypesAreRefusedWith404) {
    // "Bash" and "APPSTART" differ from known types only in case: keys match in any case, but the
    // type's value does not.
    for (const char* type : {"Bash", "", "shell", "APPSTART"}) {
        std::string message = R"({"cmdType":")" + std::string(type) + R"(","requestId":"r9","cmdInfo":{"cmd":"x"}})";
        auto [result, second] = run(message);
        EXPECT_FALSE(second);
        EXPECT_EQ(result["status"]["statusCode"], 404);
        EXPECT_EQ(result["status"]["succeed"], 0);
        EXPECT_EQ(result["status"]["errMsg"], "This command not found.");
        EXPECT_EQ(result["result"]["command"], "app");
        // The refused type is handed back as the subCommand, under the general command "app".
        EXPECT_EQ(result["result"]["subCommand"], type);
        EXPECT_EQ(result["result"]["appName"], "");
        EXPECT_EQ(result["requestId"], "r9");
    }
    // An unknown type is answered but not logged.
    EXPECT_EQ(log(), "");
}

TEST_F(ControlTest, PayloadsThatFailTheirCheckGetTheFormError) {
    // Each message is valid JSON that lacks something its command needs. For docker, an empty
    // options object is refused just as a missing one is.
    const char* messages[] = {
        R"({"cmdType":"systemd"})",
        R"({"cmdType":"systemd","cmdInfo":{"cmd":"start"}})",
        R"({"cmdType":"bash","cmdInfo":{"cmd":""}})",
        R"({"cmdType":"docker","cmdInfo":{"cmd":"run","image":"i","name":"n","options":{}}})",
        R"({"cmdType":"docker","cmdInfo":{"cmd":"run","image":"i","name":"n"}})",
        R"({"cmdType":"deploy","cmdInfo":{"fileUrl":"http://x/a.tar"}})",
        R"({"cmdType":"delete","cmdInfo":{"appName":""}})",
    };
    for (const char* message : messages) {
        auto [result, second] = run(message);
        EXPECT_TRUE(isFormError(result)) << message << result.dump();
        EXPECT_FALSE(second);
    }
    // Missing fields and null payloads are not decoding errors.
    EXPECT_EQ(log().find("Unmarshal Error"), std::string::npos);
}

TEST_F(ControlTest, WrongKindsAreLoggedAndLeaveTheFieldEmpty) {
    // When the whole payload has the wrong kind, the error names only the type. When one field has
    // it, the error names the field too, as in CmdBash.cmd.
    struct Case {
        const char* message;
        const char* logged;
    } cases[] = {
        {R"({"cmdType":"delete","cmdInfo":"app1"})", "json: cannot unmarshal string into value of type CmdDelete"},
        {R"({"cmdType":"bash","cmdInfo":{"cmd":5}})", "json: cannot unmarshal number into field CmdBash.cmd of type string"},
        {R"({"cmdType":"systemd","cmdInfo":[1]})", "json: cannot unmarshal array into value of type CmdSystemd"},
    };
    for (const auto& c : cases) {
        auto [result, second] = run(c.message);
        EXPECT_TRUE(isFormError(result)) << c.message;
    }
    // Read once after all the cases, since the file keeps growing and must hold every message.
    std::string text = log();
    for (const auto& c : cases) EXPECT_NE(text.find(": Unmarshal Error: " + std::string(c.logged) + "\n"), std::string::npos) << text;
    // Finding the text at position 0 means that the log starts with the level.
    EXPECT_EQ(text.rfind("[ERROR] ", 0), 0u);
}

TEST_F(ControlTest, OtherFieldsAreStillFilledBesideAWrongKind) {
    CmdDocker docker;
    // Called directly, because Control would answer with an error and hide the fields. Image has
    // the wrong kind and stays empty, while the keys after it, "NAME" and "Options", are still
    // read.
    auto err = decodePayload(Json::parse(R"({"cmd":"run","image":7,"NAME":"n","Options":{"ports":[]}})"), docker);
    ASSERT_TRUE(err);
    EXPECT_EQ(docker.Cmd, "run");
    EXPECT_EQ(docker.Image, "");
    EXPECT_EQ(docker.Name, "n");
    ASSERT_TRUE(docker.Options);
    EXPECT_TRUE((*docker.Options)["ports"].is_array());
}

TEST_F(ControlTest, BashRunsTheLineWithKeysInAnyCase) {
    // The line writes to both streams, and only standard output reaches the message: "err" is
    // absent below.
    auto [result, second] = run(R"({"CMDTYPE":"bash","RequestID":"r1","cmdInfo":{"CMD":"echo hi; echo err >&2"}})");
    EXPECT_FALSE(second);
    EXPECT_EQ(result["result"]["message"], "hi\n");
    EXPECT_EQ(result["result"]["subCommand"], "echo hi; echo err >&2");
    EXPECT_EQ(result["result"]["command"], "bash");
    EXPECT_EQ(result["status"]["succeed"], 1);
    EXPECT_EQ(result["status"]["statusCode"], 200);
    EXPECT_EQ(result["requestId"], "r1");
    // Unlike a refused type, a bash command leaves a line in the log.
    EXPECT_NE(log().find(": BASH!!!\n"), std::string::npos);
}

TEST_F(ControlTest, BashFailureCarriesExitStatusAndOutput) {
    // What was printed before the failure is kept: the message is "out", and the exit code 3 goes
    // into the error text.
    auto [result, second] = run(R"({"cmdType":"bash","cmdInfo":{"cmd":"printf out; exit 3"}})");
    EXPECT_EQ(result["result"]["message"], "out");
    EXPECT_EQ(result["status"]["errMsg"], "exit status 3");
    EXPECT_EQ(result["status"]["statusCode"], 400);
    EXPECT_EQ(result["status"]["succeed"], 0);
}

TEST_F(ControlTest, BashOutputPastTheBoundIsMarkedAndHeldUntilTheResultGoes) {
    // Lowers the bound on one output to 8192 bytes. The other value, 64 MiB, is far above what
    // this test produces.
    setOutputBounds({8192, 64 << 20});
    {
        // The inner block ends the ControlResult's life before the last check. While it lives, the
        // expected charge is for 8192 bytes less kOutputFloorBytes, so only the part above that
        // floor counts.
        ControlResult out = control(R"({"cmdType":"bash","cmdInfo":{"cmd":"head -c 100000 /dev/zero; exit 2"}})");
        // The command prints 100000 zero bytes. The first 8192 are kept and the marker reports the
        // other 91808. The next check spells the marker out, so a change in its wording is noticed
        // as well.
        EXPECT_EQ(out.result["result"]["message"], std::string(8192, '\0') + outputLeftOutMarker(100000 - 8192));
        EXPECT_EQ(out.result["result"]["message"].get<std::string>().substr(8192),
                  "\n[korvane: 91808 bytes of output left out]");
        EXPECT_EQ(out.result["status"]["errMsg"], "exit status 2");
        // The result still holds the text, so the budget still counts it.
        EXPECT_EQ(outputBytesReserved(), outputHeldCost(std::string(8192 - kOutputFloorBytes, '\0')));
    }
    // The whole charge is given back once the result is gone.
    EXPECT_EQ(outputBytesReserved(), 0u);
}

TEST_F(ControlTest, ResultsCarryTheDevicesAssetCode) {
    // The message brings its own assetCode, which must not replace the one from ConfigInfo. The
    // unknown type does not matter, since refusals carry the code too.
    auto [result, second] = run(R"({"cmdType":"nothing","assetCode":"OTHER"})");
    EXPECT_EQ(result["assetCode"], "DEV-1");
}

TEST_F(ControlTest, DockerWithAnotherCmdIsNotFound) {
    // All the fields are filled and options is not empty, so the payload passes the form check and
    // the cmd itself is refused. That gives 404 instead of the form error's 400.
    auto [result, second] =
        run(R"({"cmdType":"docker","cmdInfo":{"cmd":"ls","image":"i","name":"n","options":{"a":1}}})");
    EXPECT_EQ(result["status"]["statusCode"], 404);
    EXPECT_EQ(result["status"]["errMsg"], "This command not found.");
    EXPECT_EQ(result["status"]["succeed"], 0);
    EXPECT_EQ(result["result"]["subCommand"], "ls");
    EXPECT_EQ(result["result"]["command"], "docker");
    // The appName is taken from the payload's "name".
    EXPECT_EQ(result["result"]["appName"], "n");
}

TEST(Envelope, Decoding) {
    auto later = decodeEnvelope(R"({"cmdType":"x","CmdType":"bash","cmdInfo":{"a":[1,2]},"subCmdType":"s"})");
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->CmdType, "bash");  // the later of two matching keys wins
    EXPECT_EQ(later->SubCmdType, "s");
    EXPECT_EQ(later->CmdInfo["a"][1], 2);

    // A bare null is accepted and leaves the fields at their defaults, whereas an empty text is an
    // error.
    auto null = decodeEnvelope("null");
    ASSERT_TRUE(null.ok());
    EXPECT_EQ(null->CmdType, "");
    EXPECT_TRUE(null->CmdInfo.is_null());

    // "not json" begins like the literal null, so the error is about its second letter: "o" stands
    // where "u" should follow.
    struct Bad {
        const char* message;
        const char* error;
    } bad[] = {
        {"5", "json: cannot unmarshal number into value of type CmdControl"},
        {R"({"cmdType":5})", "json: cannot unmarshal number into field CmdControl.cmdType of type string"},
        {"not json", "invalid character 'o' in literal null (expecting 'u')"},
        {"", "unexpected end of JSON input"},
    };
    for (const auto& b : bad) {
        auto got = decodeEnvelope(b.message);
        // ASSERT, because error() is read next and there is one only when decoding failed.
        ASSERT_FALSE(got.ok()) << b.message;
        EXPECT_EQ(got.error().message, b.error);
    }
}
