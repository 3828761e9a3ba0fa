// YAML text as the agent reads and writes it, on the same value trees as JSON (formats/json.hpp).
//
// Reading: the first document only. Plain scalars are typed by the YAML 1.2 core schema: null
// (empty, ~, null), booleans (true, false), integers (decimal, 0o octal, 0x hexadecimal; kept as
// int64 or uint64, a larger one becomes a double), floats (with .inf and .nan, held as doubles);
// quoted scalars are always text. Mapping keys become text: a scalar key its text as written, a
// null key "null", a collection key the compact JSON of its value. Bytes that are not UTF-8 read
// as U+FFFD, one for each. A key given twice is an error, and so is nesting deeper than the reader
// takes (kMaxYamlNesting) or aliases that multiply the document past a bound. An empty document
// reads as null.
//
// Writing: block style, four blanks per level, no document marker, keys in natural order
// (naturalLess), integers as integers, doubles in the shortest general form (marked as floats
// with ".0" where that form alone would read back as an integer), and texts quoted exactly where
// a plain scalar would read back as something else. What writeYaml writes, readYaml reads back to
// the same tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "formats/json.hpp"

namespace korvane {

// maxNodes bounds the nodes read (every scalar, sequence and mapping counts one, a mapping key
// too; an alias counts the nodes it repeats): past it the reading stops with "yaml: line L,
// column C: more than N nodes".
Expected<Json> readYaml(std::string_view text, size_t maxNodes = SIZE_MAX);

std::string writeYaml(const Json& value);

// The deepest nesting the reader reads: yaml-cpp's parser refuses more nested nodes than this,
// counting the top one and the scalar or empty collection at the bottom of a branch. Trees from
// JSON may nest deeper (kMaxJsonDepth).
inline constexpr size_t kMaxYamlNesting = 499;

// Whether writeYaml's text of the tree reads back: an error ("yaml: nesting too deep") for a tree
// nested deeper than kMaxYamlNesting, whose file no later read could take.
MaybeError checkYamlNesting(const Json& value);

// Texts compared character by character, where a run of digits compares by its numeric value:
// item2 before item10. Equal values ("a01", "a1") fall back to byte order, so the order is total.
bool naturalLess(std::string_view a, std::string_view b);

// A fault at a place in YAML text, as every YAML error of the agent reads it:
// "yaml: line L, column C: message". line and column count from 0, as parsers give them.
Error yamlErrorAt(int line, int column, std::string_view message);

// The shortest general form of a double: exponent form for exponents below -4 or from 6 up
// (1e+06, 1e-05), plain digits otherwise (8080, 0.0001).
std::string shortestGeneral(double value);

}  // namespace korvane
