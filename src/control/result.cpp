/*
 * Builds the JSON records that answer a command. checkResult reports an operation's outcome and
 * formError a refused payload; both fill a result and a status object and hand them to outerMap,
 * which adds the asset code and request id. The functions share no state.
 */
#include "control/result.hpp"

#include "common/clock.hpp"

namespace korvane {

inline constexpr const char* kNotCorrectForm = "This is not the correct form.";

// Seconds scaled to milliseconds: 1700000000 becomes 1700000000000.
int64_t resultTimestamp() { return wallClockSeconds() * 1000; }

static Json outerMap(const std::string& assetcode, const std::string& requestId, Json result, Json status) {
    return Json{{"assetCode", assetcode}, {"requestId", requestId}, {"result", std::move(result)},
                {"status", std::move(status)}};
}

Json checkResult(const std::string& assetcode, const std::string& appName, const std::string& returnData,
                 const MaybeError& errData, int statusCode, const std::string& subCommand,
                 const std::string& command, const std::string& requestId, int64_t pid, int64_t fileSize,
                 const std::optional<Json>& jsonData, const std::string& appRepoPath) {
    Json result = Json::object();
    result["command"] = command;
    result["subCommand"] = subCommand;
    result["pid"] = pid;
    result["size"] = fileSize;
    result["appName"] = appName;
    // A jsonData that is present replaces returnData, even when it holds an empty object.
    result["message"] = jsonData ? *jsonData : Json(returnData);
    result["releasedAt"] = resultTimestamp();
    result["updatedAt"] = resultTimestamp();
    result["appRepoPath"] = appRepoPath;

    Json status = Json::object();
    // succeed follows errData alone and statusCode is passed through, so no error with 204 gives
    // succeed 1, statusCode 204 and an empty errMsg.
    status["succeed"] = errData ? 0 : 1;
    status["statusCode"] = statusCode;
    status["errMsg"] = errData ? errData->message : std::string();
    return outerMap(assetcode, requestId, std::move(result), std::move(status));
}

// Its result has "name" in place of "appName" and carries no command, subCommand or appRepoPath.
Json formError(const std::string& assetcode, const std::string& requestId) {
    Json result = Json::object();
    result["name"] = "";
    result["pid"] = -1;
    result["size"] = -1;
    result["message"] = kNotCorrectForm;
    result["releasedAt"] = resultTimestamp();
    result["updatedAt"] = resultTimestamp();

    Json status = Json::object();
    status["succeed"] = 0;
    status["statusCode"] = 400;
    status["errMsg"] = kNotCorrectForm;
    return outerMap(assetcode, requestId, std::move(result), std::move(status));
}

}  // namespace korvane
