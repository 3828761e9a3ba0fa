// Inside common: what plain scalars mean by the YAML 1.2 core schema. The reader types scalars by
// it, and the writer quotes every text that a plain scalar would turn into something else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "formats/json.hpp"

namespace korvane::yaml {

// The reader's and the writer's word for a tree nested deeper than the reader reads.
inline constexpr const char* kTooDeep = "nesting too deep";

bool isCoreNull(std::string_view s);
bool isCoreTrue(std::string_view s);
bool isCoreFalse(std::string_view s);

// A float as written (no check of its form); overflow gives an infinity, underflow zero.
double parseDouble(std::string_view s);

// An integer (decimal, 0o octal, 0x hexadecimal) or float of the core schema, or nothing.
std::optional<Json> coreNumber(std::string_view s);

// What a plain (untagged, unquoted) scalar means.
Json plainScalar(const std::string& s);

}  // namespace korvane::yaml
