// What the consumer makes of one delivery's body: the text of its "Finish: %s\n" line, or the
// reader's error for its "Unmarshal Error: %v\n" line.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "formats/json.hpp"

namespace korvane::amqp {

// The body read as a JSON object (null reads as an empty one), written in the map form:
// "map[" key ":" value ... "]", entries in ascending byte order of their keys, one blank
// between entries. Texts are written unchanged and nested objects the same way; numbers as
// the agent's JSON writes double-precision values (3, 2.5, 1e+21), true and false, null as
// "null", lists as "[" their elements separated by blanks "]".
Expected<std::string> describeDelivery(std::string_view body);

// One decoded value in that form.
std::string mapForm(const Json& value);

}  // namespace korvane::amqp
