// JSON text as the agent reads and writes it.
//
// Values are nlohmann::json trees; objects are maps ordered by the bytes of their keys, so
// writing them gives the ascending key order every JSON text of the agent has.
//
// Reading: strict JSON. Invalid UTF-8 inside strings and lone surrogate escapes read as
// U+FFFD; an integer literal stays an integer (int64, else uint64), everything else, "-0"
// included, is a double. Nesting deeper than kMaxJsonDepth is an error, so no input can
// exhaust a thread's stack.
//
// Writing: keys in byte order; < > & U+2028 U+2029 and control characters escaped as
// \u00xx / \u2028; invalid UTF-8 as \ufffd; doubles in the shortest form that reads back,
// with an exponent only below 1e-6 or from 1e21 up. NaN and infinities are an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane {

using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 512;

using JsonMembers = std::vector<std::pair<std::string, Json>>;

// Reads one JSON text (surrounding white space allowed, nothing else after the value).
// When topLevelMembers is given and the value is an object, it receives that object's
// members in the order of the text, duplicates kept: record decoding needs this, since
// where a key appears twice the later one wins.
Expected<Json> readJson(std::string_view text, JsonMembers* topLevelMembers = nullptr);

enum class JsonLayout {
    Compact,   // no white space between tokens
    Indented,  // one member per line, one blank per level, ": ", no final line feed
};

Expected<std::string> writeJson(const Json& value, JsonLayout layout = JsonLayout::Compact);

// The JSON kind word used in error texts: "string", "number", "object", "array", "bool", "null".
std::string_view jsonKindName(const Json& value);

}  // namespace korvane
