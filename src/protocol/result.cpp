/*
 * Builds the JSON result records, both through outerMap so that they share the same four outer
 * keys. checkResult fills the inner objects from named fields, while formError uses fixed values
 * and a smaller "result" that has "name" but no command, application name or repository path.
 */
#include "protocol/result.hpp"

#include "common/clock.hpp"
#include "protocol/keys.hpp"

namespace korvane {

inline constexpr const char* kNotCorrectForm = "This is not the correct form.";

// A clock at 1700000000 seconds gives 1700000000000: the scale is milliseconds, but the last three
// digits are zero.
int64_t resultTimestamp() { return wallClockSeconds() * 1000; }

static Json outerMap(const std::string& assetcode, const std::string& requestId, Json result, Json status) {
    return Json{{key::assetCode, assetcode}, {key::requestId, requestId}, {key::result, std::move(result)},
                {key::status, std::move(status)}};
}

Json checkResult(const ResultFields& fields) {
    Json result = Json::object();
    result[key::command] = fields.command;
    result[key::subCommand] = fields.subCommand;
    result[key::pid] = fields.pid;
    result[key::size] = fields.size;
    result[key::appName] = fields.appName;
    // When jsonMessage is set it goes in as a JSON value, even if that value is null, and message
    // is ignored.
    result[key::message] = fields.jsonMessage ? *fields.jsonMessage : Json(fields.message);
    // The two stamps are separate clock readings and can differ by 1000 when a second passes
    // between them.
    result[key::releasedAt] = resultTimestamp();
    result[key::updatedAt] = resultTimestamp();
    result[key::appRepoPath] = fields.appRepoPath;

    Json status = Json::object();
    status[key::succeed] = fields.error ? 0 : 1;
    status[key::statusCode] = fields.statusCode;
    status[key::errMsg] = fields.error ? fields.error->message : std::string();
    return outerMap(fields.assetCode, fields.requestId, std::move(result), std::move(status));
}

Json formError(const std::string& assetcode, const std::string& requestId) {
    Json result = Json::object();
    result[key::name] = "";
    result[key::pid] = -1;
    result[key::size] = -1;
    result[key::message] = kNotCorrectForm;
    result[key::releasedAt] = resultTimestamp();
    result[key::updatedAt] = resultTimestamp();

    Json status = Json::object();
    status[key::succeed] = 0;
    status[key::statusCode] = 400;
    status[key::errMsg] = kNotCorrectForm;
    return outerMap(assetcode, requestId, std::move(result), std::move(status));
}

}  // namespace korvane
