/*
 * Pins the JSON shape of result records and how their fields are derived. Records come from
 * checkResult or formError; wire() checks and then replaces their changing time stamps so that
 * complete texts can be compared, while the other tests look at single fields. The success flag,
 * the choice of message and the unit of the time stamps are each tested on their own.
 */
#include <gtest/gtest.h>

#include "formats/json.hpp"
#include "protocol/result.hpp"

using namespace korvane;

namespace {

// The wire form with the two time stamps pinned, so whole texts can be compared.
std::string wire(Json record) {
    // The stamps are checked before they are overwritten, since the comparison of texts can no
    // longer see them: releasedAt is in whole seconds, and updatedAt may not lie before it.
    EXPECT_EQ(record["result"]["releasedAt"].get<int64_t>() % 1000, 0);
    EXPECT_GE(record["result"]["updatedAt"].get<int64_t>(), record["result"]["releasedAt"].get<int64_t>());
    record["result"]["releasedAt"] = 1;
    record["result"]["updatedAt"] = 2;
    return writeJson(record).value();
}

}  // namespace

TEST(Result, CheckResultWireForm) {
    // The line feed in the message has to come out as an escape, so the record stays on one line.
    EXPECT_EQ(wire(checkResult({.assetCode = "A1", .requestId = "r-1", .message = "hi\n", .subCommand = "echo hi", .command = "bash"})),
              R"({"assetCode":"A1","requestId":"r-1","result":{"appName":"","appRepoPath":"","command":"bash",)"
              R"("message":"hi\n","pid":-1,"releasedAt":1,"size":-1,"subCommand":"echo hi","updatedAt":2},)"
              R"("status":{"errMsg":"","statusCode":200,"succeed":1}})");
}

TEST(Result, SucceedFollowsTheErrorAlone) {
    struct Case {
        MaybeError err;
        int status;
        int succeed;
        const char* errMsg;
    } cases[] = {
        {std::nullopt, 200, 1, ""},
        {Error{""}, 400, 0, ""},            // an empty message is still an error
        {Error{"exit status 3"}, 200, 0, "exit status 3"},  // independent of the status code
        {std::nullopt, 404, 1, ""},
    };
    for (const auto& c : cases) {
        // The size 2^40 does not fit in 32 bits, so a narrowing anywhere on the way into the
        // record would change it.
        Json r = checkResult({.assetCode = "A", .requestId = "id", .appName = "app", .error = c.err, .statusCode = c.status,
                              .subCommand = "s", .command = "c", .pid = 7, .size = int64_t{1} << 40, .appRepoPath = "/p"});
        EXPECT_EQ(r["status"]["succeed"], c.succeed);
        EXPECT_EQ(r["status"]["statusCode"], c.status);
        EXPECT_EQ(r["status"]["errMsg"], c.errMsg);
        EXPECT_EQ(r["result"]["size"].get<int64_t>(), int64_t{1} << 40);
        EXPECT_EQ(r["result"]["message"], "");  // present and empty, not absent
    }
}

TEST(Result, JsonDataBecomesTheMessageObject) {
    Json listing{{"config.json", {{"a", 1}}}};
    // With both given, jsonMessage wins and the plain text is dropped; the object is embedded as
    // JSON, not as a quoted string.
    Json r = checkResult({.assetCode = "A", .requestId = "id", .appName = "app", .message = "ignored", .subCommand = "yaml",
                          .command = "config", .jsonMessage = listing});
    EXPECT_EQ(r["result"]["message"], listing);
}

// This record has a shape of its own: name in place of appName, no command fields, and the same
// sentence as both message and errMsg.
TEST(Result, FormErrorShape) {
    EXPECT_EQ(wire(formError("A1", "r-2")),
              R"({"assetCode":"A1","requestId":"r-2","result":{"message":"This is not the correct form.",)"
              R"("name":"","pid":-1,"releasedAt":1,"size":-1,"updatedAt":2},)"
              R"("status":{"errMsg":"This is not the correct form.","statusCode":400,"succeed":0}})");
}

TEST(Result, TimestampIsWholeSecondsTimesThousand) {
    int64_t t = resultTimestamp();
    EXPECT_EQ(t % 1000, 0);
    EXPECT_GT(t, int64_t{1700000000} * 1000);  // 64-bit arithmetic: no wrap on 32-bit boards
}
