// Result records: the maps every command is answered with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "formats/json.hpp"

namespace korvane {

// The full record: outer map {"assetCode", "requestId", "result", "status"}.
// "succeed" follows the error alone; "message" is jsonData when given, else returnData.
Json checkResult(const std::string& assetcode, const std::string& appName, const std::string& returnData,
                 const MaybeError& errData, int statusCode, const std::string& subCommand,
                 const std::string& command, const std::string& requestId, int64_t pid, int64_t fileSize,
                 const std::optional<Json>& jsonData, const std::string& appRepoPath);

// The record for a payload that fails its validity check (status 400).
Json formError(const std::string& assetcode, const std::string& requestId);

// Whole seconds since the epoch times 1000, in 64-bit arithmetic on every board.
int64_t resultTimestamp();

}  // namespace korvane
