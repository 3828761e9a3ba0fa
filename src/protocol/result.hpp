// The result record every command is answered with: checkResult from named fields, formError
// for a payload that fails its check, and the time stamp both carry. Its keys are in
// protocol/keys.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "formats/json.hpp"

namespace korvane {

// What a result record says; the fields a command leaves out keep these defaults. Every member
// has an initializer, so designated initializers may leave any of them out.
struct ResultFields {
    std::string assetCode{};
    std::string requestId{};
    std::string appName{};
    std::string message{};              // the message text, unless jsonMessage is given
    MaybeError error{};                 // "succeed" follows it alone, whatever statusCode says
    int statusCode = 200;
    std::string subCommand{};
    std::string command{};
    int64_t pid = -1;
    int64_t size = -1;
    std::optional<Json> jsonMessage{};  // a JSON value as the message, in place of the text
    std::string appRepoPath{};
};

// The full record: outer map {"assetCode", "requestId", "result", "status"}.
Json checkResult(const ResultFields& fields);

// The record for a payload that fails its validity check (status 400).
Json formError(const std::string& assetcode, const std::string& requestId);

// Whole seconds since the epoch times 1000, in 64-bit arithmetic on every board.
int64_t resultTimestamp();

}  // namespace korvane
