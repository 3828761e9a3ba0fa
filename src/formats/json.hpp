// JSON text as the agent reads and writes it.
//
// Values are nlohmann::json trees; objects are maps ordered by the bytes of their keys
// (compared as unsigned char), so writing them gives the ascending key order every JSON text
// of the agent has.
//
// Reading: strict JSON (RFC 8259) by a reader of our own, not nlohmann's parser. White space
// (space, tab, LF, CR) may surround the value; nothing else may follow it. Invalid UTF-8
// inside strings reads as one U+FFFD per bad byte, and a lone surrogate escape as U+FFFD. An
// integer literal stays an integer (int64, else uint64, else a double); everything else,
// "-0" included, is a double. A number too large for a double is an error ("number 1e400 out
// of range"); one too small reads as zero. Nesting deeper than kMaxJsonDepth is an error, so
// no input can exhaust a thread's stack (the reader keeps its containers on the heap).
// Error texts follow Go's encoding/json (bytes outside printable ASCII shown as '\xef'): "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "... after object key",
// "... after top-level value", and so on; too deep is "exceeded max depth of 512".
//
// Writing: keys in byte order; < > & U+2028 U+2029 and control characters escaped as
// \u00xx / \u2028 (\t \n \r as such); invalid UTF-8 as \ufffd; integers in decimal; doubles
// in the shortest form that reads back, with an exponent only below 1e-6 or from 1e21 up
// (1e-7, 1e+21). NaN and infinities ("unsupported value: NaN"), binary values (but for
// writtenJson's) and trees deeper than kMaxJsonDepth are an error. The writer does not recurse
// either.
#pragma once

#include <cstddef>
#include <cstdint>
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
// maxValues bounds the values the tree may hold (every scalar, array and object counts one,
// keys do not): past it the reading stops with "json: more than N values", before the tree
// takes many times the text's size in memory (an empty object, "{}," in the text, is a node of
// its own).
Expected<Json> readJson(std::string_view text, JsonMembers* topLevelMembers = nullptr,
                        size_t maxValues = SIZE_MAX);

enum class JsonLayout {
    Compact,   // no white space between tokens
    Indented,  // one member per line, one blank per level, ": ", no final line feed
};

Expected<std::string> writeJson(const Json& value, JsonLayout layout = JsonLayout::Compact);

// A value already written by writeJson (compact), held in a tree as that text and written out
// as it is: a large part of a record (a configuration read-back) need not stay a tree, many
// times the size of its text, until the whole record is written. It is a binary value of a
// subtype of its own; writeJson refuses every other binary value, as before.
Json writtenJson(std::string_view compactText);

// The JSON kind word used in error texts: "string", "number", "object", "array", "bool", "null".
std::string_view jsonKindName(const Json& value);

}  // namespace korvane
