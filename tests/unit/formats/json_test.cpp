/*
 * Checks the JSON reader and writer against each other and against fixed texts. The parameterized
 * suites push text through readJson and, where it parses, through writeJson, and compare the
 * result or the exact error message. Separate tests build trees by hand for values the reader does
 * not produce, probe the depth and value limits, and run the deepest accepted documents on a small
 * stack. Random trees and doubles then go through write, read and write again, which ties both
 * sides together without listed expectations.
 */
#include "formats/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

using namespace std::string_literals;

// Turns a failure of either side into prefixed text instead of asserting, so a plain string
// comparison covers success and failure alike and a mismatch prints the reason.
std::string readWrite(std::string_view text, JsonLayout layout = JsonLayout::Compact) {
    auto value = readJson(text);
    if (!value) return "read error: " + value.error().message;
    auto written = writeJson(*value, layout);
    if (!written) return "write error: " + written.error().message;
    return *written;
}

// Skips the reader, which lets a test hand over trees that no text would produce, such as strings
// holding invalid UTF-8.
std::string write(const Json& value, JsonLayout layout = JsonLayout::Compact) {
    auto written = writeJson(value, layout);
    if (!written) return "write error: " + written.error().message;
    return *written;
}

// Gives "no error" when the text parses, so a test that expects a refusal fails with a readable
// difference.
std::string readError(std::string_view text) {
    auto value = readJson(text);
    return value ? "no error" : value.error().message;
}

// --- Reading then writing: each rule of both sides -------------------------------------

struct RoundTrip {
    std::string in;
    std::string out;
};

// Has no state of its own; it lets the Numbers, Strings and Structure tables below share one test
// body.
class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The input is added to the failure message because the generated test names carry only an index
// into the table.
TEST_P(JsonRoundTrip, WritesExpectedText) {
    EXPECT_EQ(readWrite(GetParam().in), GetParam().out) << "input: " << GetParam().in;
}

// A number without fraction or exponent stays exact while it fits 64 bits; otherwise it becomes a
// double and prints its shortest digits. So 123456789012345678 comes back unchanged, but with ".0"
// it prints as 123456789012345680, and 9007199254740993.0 rounds to 9007199254740992. Plain digits
// are used from 1e-6 up to, but not including, 1e21. Underflow is no error: it gives zero and
// keeps the sign. The pair ending in 327e-324 and 328e-324 straddles half of the smallest double,
// so one gives 0 and the other 5e-324.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonRoundTrip,
    ::testing::Values(
        RoundTrip{"0", "0"}, RoundTrip{"-0", "-0"}, RoundTrip{"-0.0", "-0"}, RoundTrip{"0.0", "0"},
        RoundTrip{"0e5", "0"}, RoundTrip{"-0e-5", "-0"}, RoundTrip{"1.5", "1.5"}, RoundTrip{"100.0", "100"},
        RoundTrip{"1E2", "100"}, RoundTrip{"1e+2", "100"}, RoundTrip{"0.1", "0.1"}, RoundTrip{"-2.5e-3", "-0.0025"},
        RoundTrip{"1e21", "1e+21"}, RoundTrip{"-1e21", "-1e+21"}, RoundTrip{"1e20", "100000000000000000000"},
        RoundTrip{"999999999999999999999.0", "1e+21"}, RoundTrip{"1.2345e22", "1.2345e+22"},
        RoundTrip{"1e-7", "1e-7"}, RoundTrip{"-1.5e-7", "-1.5e-7"}, RoundTrip{"1e-6", "0.000001"},
        RoundTrip{"0.000001", "0.000001"}, RoundTrip{"0.0000012345", "0.0000012345"},
        RoundTrip{"1e-10", "1e-10"}, RoundTrip{"1e-100", "1e-100"}, RoundTrip{"5e-324", "5e-324"},
        RoundTrip{"1e-400", "0"}, RoundTrip{"-1e-400", "-0"}, RoundTrip{"0.00001e-320", "0"},
        RoundTrip{"2.4703282292062327e-324", "0"}, RoundTrip{"2.4703282292062328e-324", "5e-324"},
        RoundTrip{"0.0001e-99999999999999999999999", "0"}, RoundTrip{"-1e-99999999999999999999999", "-0"},
        RoundTrip{"1.7976931348623157e308", "1.7976931348623157e+308"},
        RoundTrip{"100000000000000000000000", "1e+23"}, RoundTrip{"123456789012345678", "123456789012345678"},
        RoundTrip{"123456789012345678.0", "123456789012345680"}, RoundTrip{"1234567890123456789012", "1.2345678901234568e+21"},
        RoundTrip{"9007199254740993", "9007199254740993"}, RoundTrip{"9007199254740993.0", "9007199254740992"},
        RoundTrip{"9223372036854775807", "9223372036854775807"},
        RoundTrip{"-9223372036854775808", "-9223372036854775808"},
        RoundTrip{"18446744073709551615", "18446744073709551615"},
        RoundTrip{"18446744073709551616", "18446744073709552000"},
        RoundTrip{"-9223372036854775809", "-9223372036854776000"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonRoundTrip,
    ::testing::Values(
        RoundTrip{R"("")", R"("")"}, RoundTrip{R"("plain text")", R"("plain text")"},
        RoundTrip{R"("\"\\\/")", R"("\"\\/")"},
        RoundTrip{R"("\t\n\r")", R"("\t\n\r")"},
        RoundTrip{R"("\b\f\u0000\u0001\u001f")", R"("\u0008\u000c\u0000\u0001\u001f")"},
        RoundTrip{"\"\x7f\"", "\"\x7f\""},
        RoundTrip{R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        RoundTrip{R"("\u003C\u003e\u0026")", R"("\u003c\u003e\u0026")"},
        RoundTrip{"\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"", R"("a\u2028b\u2029c")"},
        RoundTrip{R"("\u2028\u2029")", R"("\u2028\u2029")"},
        RoundTrip{"\"\xE2\x80\xAA\"", "\"\xE2\x80\xAA\""},  // U+202A stays as it is
        RoundTrip{R"("\u00e9\u20ac")", "\"\xC3\xA9\xE2\x82\xAC\""},
        RoundTrip{"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
        RoundTrip{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""}, RoundTrip{R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
        // Lone surrogate escapes read as U+FFFD.
        RoundTrip{R"("\ud800")", "\"\xEF\xBF\xBD\""}, RoundTrip{R"("\udc00")", "\"\xEF\xBF\xBD\""},
        RoundTrip{R"("\ud800x")", "\"\xEF\xBF\xBDx\""}, RoundTrip{R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
        RoundTrip{R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
        RoundTrip{R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
        RoundTrip{R"("\udc00\ud800")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        RoundTrip{R"("\udbff\udfff")", "\"\xF4\x8F\xBF\xBF\""},
        // Invalid UTF-8 read: one U+FFFD per bad byte.
        RoundTrip{"\"\xFF\"", "\"\xEF\xBF\xBD\""}, RoundTrip{"\"a\x80z\"", "\"a\xEF\xBF\xBDz\""},
        RoundTrip{"\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // truncated
        RoundTrip{"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong '/'
        RoundTrip{"\"\xE0\x80\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
        RoundTrip{"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
        RoundTrip{"\"\xF4\x90\x80\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
        RoundTrip{"\"\xC3\xA9\xC3\"", "\"\xC3\xA9\xEF\xBF\xBD\""}));

// Object members come out in byte order of their keys: the empty key first, then "A" (0x41), "_"
// (0x5F), "a" (0x61), and "aa" after its prefix "a". For a repeated key the last value replaces
// the earlier one completely; two objects under the same key are not merged. Keys are escaped like
// other strings.
INSTANTIATE_TEST_SUITE_P(
    Structure, JsonRoundTrip,
    ::testing::Values(
        RoundTrip{"true", "true"}, RoundTrip{"false", "false"}, RoundTrip{"null", "null"},
        RoundTrip{" \t\r\n[ 1 , 2 ]\n \t\r", "[1,2]"}, RoundTrip{"{ }", "{}"}, RoundTrip{"[ ]", "[]"},
        RoundTrip{R"({"b":1,"a":2,"A":3,"_":4,"aa":5,"":6})", R"({"":6,"A":3,"_":4,"a":2,"aa":5,"b":1})"},
        // Bytes >= 0x80 sort after ASCII.
        RoundTrip{"{\"\xC3\xA9\":1,\"z\":2,\"\x7f\":3,\"\xE2\x82\xAC\":4}",
                  "{\"z\":2,\"\x7f\":3,\"\xC3\xA9\":1,\"\xE2\x82\xAC\":4}"},
        RoundTrip{R"({"a":1,"a":2})", R"({"a":2})"}, RoundTrip{R"({"a":[1,2],"a":{"b":3}})", R"({"a":{"b":3}})"},
        RoundTrip{R"({"a":{"x":1,"y":2},"a":{"z":3}})", R"({"a":{"z":3}})"},
        RoundTrip{R"([{"k":[true,false,null,"s",1.5,{}]},[],[[]]])", R"([{"k":[true,false,null,"s",1.5,{}]},[],[[]]])"},
        RoundTrip{R"({"<":"&"})", R"({"\u003c":"\u0026"})"}));

// Pins which kind of number the tree holds, since callers that ask for the type see the
// difference: signed where the value fits int64, unsigned above that up to the uint64 maximum, and
// double for the rest.
TEST(JsonRead, NumberTypes) {
    auto integer = readJson("-42");
    ASSERT_TRUE(integer);
    EXPECT_TRUE(integer->is_number_integer());
    EXPECT_EQ(integer->get<int64_t>(), -42);

    auto big = readJson("9007199254740993");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_number_integer());
    EXPECT_EQ(big->get<int64_t>(), 9007199254740993);

    auto unsignedMax = readJson("18446744073709551615");
    ASSERT_TRUE(unsignedMax);
    EXPECT_EQ(unsignedMax->type(), Json::value_t::number_unsigned);
    EXPECT_EQ(unsignedMax->get<uint64_t>(), std::numeric_limits<uint64_t>::max());

    auto int64Max = readJson("9223372036854775807");
    ASSERT_TRUE(int64Max);
    EXPECT_EQ(int64Max->type(), Json::value_t::number_integer);
    // This is 2^63, one more than the int64 maximum checked just before, so it is the first value
    // that needs the unsigned kind.
    auto aboveInt64 = readJson("9223372036854775808");
    ASSERT_TRUE(aboveInt64);
    EXPECT_EQ(aboveInt64->type(), Json::value_t::number_unsigned);

    // This is 2^64, the first whole number that fits neither integer kind. It falls back to a
    // double instead of being refused.
    auto tooBig = readJson("18446744073709551616");
    ASSERT_TRUE(tooBig);
    EXPECT_TRUE(tooBig->is_number_float());

    // An integer has no negative zero, so the reader must choose a double here or the sign would
    // be lost. The sign bit is tested directly because -0.0 == 0.0 holds.
    auto minusZero = readJson("-0");
    ASSERT_TRUE(minusZero);
    ASSERT_TRUE(minusZero->is_number_float());
    EXPECT_TRUE(std::signbit(minusZero->get<double>()));

    auto zero = readJson("0");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->is_number_integer());

    // A fraction or an exponent makes the number a double even when its value is whole, as with
    // 1e2.
    for (const char* text : {"1.0", "1e2", "1E-2", "100.0"}) {
        auto value = readJson(text);
        ASSERT_TRUE(value) << text;
        EXPECT_TRUE(value->is_number_float()) << text;
    }
}

TEST(JsonRead, StringContents) {
    auto value = readJson("[\"\\u0000a\", \"\\ud800\", \"\xff\"]");
    ASSERT_TRUE(value);
    // The s suffix keeps the length of the literal. Without it the expected string would end at
    // the leading NUL and be empty.
    EXPECT_EQ((*value)[0].get<std::string>(), "\0a"s);
    EXPECT_EQ((*value)[1].get<std::string>(), "\xEF\xBF\xBD");
    EXPECT_EQ((*value)[2].get<std::string>(), "\xEF\xBF\xBD");
}

// --- Writing values the reader never makes ------------------------------------------------

TEST(JsonWrite, InvalidUtf8BecomesReplacementEscape) {
    EXPECT_EQ(write(Json("\xFF")), R"("\ufffd")");
    EXPECT_EQ(write(Json("a\x80\x80z")), R"("a\ufffd\ufffdz")");
    EXPECT_EQ(write(Json("\xE2\x82")), R"("\ufffd\ufffd")");
    EXPECT_EQ(write(Json("\xED\xA0\x80")), R"("\ufffd\ufffd\ufffd")");
    EXPECT_EQ(write(Json("\xC0\xAF")), R"("\ufffd\ufffd")");
    // A complete U+2028 followed by a sequence that is cut short: the first must be taken as a
    // whole, and the two leftover bytes are then replaced one by one.
    EXPECT_EQ(write(Json("\xE2\x80\xA8\xE2\x80")), R"("\u2028\ufffd\ufffd")");
    EXPECT_EQ(write(Json("\xF0\x9F\x98\x80")), "\"\xF0\x9F\x98\x80\"");
    EXPECT_EQ(write(Json("\xEF\xBF\xBD")), "\"\xEF\xBF\xBD\"");
    // Keys pass through the same replacement as values.
    Json object = Json::object();
    object["\xFF"] = 1;
    EXPECT_EQ(write(object), R"({"\ufffd":1})");
}

TEST(JsonWrite, ControlCharacters) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    EXPECT_EQ(write(Json(all)),
              R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008\t\n\u000b\u000c\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
}

TEST(JsonWrite, Scalars) {
    // The minimum is spelled as a subtraction because 9223372036854775808 does not fit int64, so
    // it cannot be written as one negated literal.
    EXPECT_EQ(write(Json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
    EXPECT_EQ(write(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write(Json(100.0)), "100");
    EXPECT_EQ(write(Json(-0.0)), "-0");
    EXPECT_EQ(write(Json(0.0)), "0");
    EXPECT_EQ(write(Json(1e21)), "1e+21");
    EXPECT_EQ(write(Json(1e-7)), "1e-7");
    EXPECT_EQ(write(Json(1.5e-9)), "1.5e-9");
    EXPECT_EQ(write(Json(1e-6)), "0.000001");
    EXPECT_EQ(write(Json(5e-324)), "5e-324");
    EXPECT_EQ(write(Json(std::numeric_limits<double>::max())), "1.7976931348623157e+308");
    EXPECT_EQ(write(Json(std::numeric_limits<double>::min())), "2.2250738585072014e-308");
    // The closest double below 1e21, where the exponent form starts, so it must still be padded
    // out to 21 plain digits.
    EXPECT_EQ(write(Json(9.999999999999999e20)), "999999999999999900000");
    EXPECT_EQ(write(Json(0.1 + 0.2)), "0.30000000000000004");
    EXPECT_EQ(write(Json(true)), "true");
    EXPECT_EQ(write(Json(nullptr)), "null");
}

// JSON has no notation for these values, so the whole write fails and no substitute such as null
// is put in. The infinity sits inside an object inside an array to show that an error from a
// nested value reaches the caller.
TEST(JsonWrite, UnsupportedValues) {
    auto nan = writeJson(Json(std::nan("")));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().message, "unsupported value: NaN");

    auto inf = writeJson(Json::array({1, Json::object({{"x", std::numeric_limits<double>::infinity()}})}));
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message, "unsupported value: +Inf");

    auto negInf = writeJson(Json(-std::numeric_limits<double>::infinity()), JsonLayout::Indented);
    ASSERT_FALSE(negInf);
    EXPECT_EQ(negInf.error().message, "unsupported value: -Inf");

    auto binary = writeJson(Json::array({Json::binary({1, 2, 3})}));
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message, "unsupported type: binary");
}

// A part written before is written as it is, in place of its tree, in either layout.
TEST(JsonWrite, WrittenJsonGoesOutAsItIs) {
    Json record{{"b", writtenJson(R"({"x":[1,"\u003c"]})")}, {"a", writtenJson("null")}};
    EXPECT_EQ(writeJson(record).value(), R"({"a":null,"b":{"x":[1,"\u003c"]}})");
    EXPECT_EQ(writeJson(record, JsonLayout::Indented).value(), "{\n \"a\": null,\n \"b\": {\"x\":[1,\"\\u003c\"]}\n}");
}

// Every scalar, array and object counts one value; keys do not.
TEST(JsonRead, ValuesPastTheBoundAreRefused) {
    const std::string text = R"({"a":[1,{},[]],"b":"x"})";  // 6 values
    // The six are the outer object, the array, 1, {}, [] and "x". A bound equal to the count
    // passes, and one less is refused.
    EXPECT_EQ(readJson(text, nullptr, 6).value(), readJson(text).value());
    EXPECT_EQ(readJson(text, nullptr, 5).error().message, "json: more than 5 values");
    // A flood of empty objects stops at the bound, not at the end of the text.
    std::string flood = "[";
    // The array is never closed, so a reader that went on to the end would report the end of
    // input. Getting the bound's message instead proves that it stopped early.
    for (int i = 0; i < 100000; ++i) flood += "{},";
    EXPECT_EQ(readJson(flood, nullptr, 10).error().message, "json: more than 10 values");
}

// Indentation is one space for each level and a colon is followed by one space. Empty containers
// stay closed on one line at whatever depth they occur. Sorting and escaping are the same as in
// the compact layout.
TEST(JsonWrite, IndentedLayout) {
    auto value = readJson(R"({"e":{"f":null,"g":[{}]},"a":1,"b":[1,"x"],"c":{},"d":[]})");
    ASSERT_TRUE(value);
    EXPECT_EQ(write(*value, JsonLayout::Indented),
              "{\n"
              " \"a\": 1,\n"
              " \"b\": [\n"
              "  1,\n"
              "  \"x\"\n"
              " ],\n"
              " \"c\": {},\n"
              " \"d\": [],\n"
              " \"e\": {\n"
              "  \"f\": null,\n"
              "  \"g\": [\n"
              "   {}\n"
              "  ]\n"
              " }\n"
              "}");
    EXPECT_EQ(readWrite("{}", JsonLayout::Indented), "{}");
    EXPECT_EQ(readWrite("[]", JsonLayout::Indented), "[]");
    EXPECT_EQ(readWrite("[[]]", JsonLayout::Indented), "[\n []\n]");
    EXPECT_EQ(readWrite("\"<\"", JsonLayout::Indented), "\"\\u003c\"");
    EXPECT_EQ(readWrite("1.5", JsonLayout::Indented), "1.5");
    EXPECT_EQ(readWrite(R"({"k":"v"})", JsonLayout::Indented), "{\n \"k\": \"v\"\n}");
}

// Signed, unsigned and floating values share the one name "number"; the storage kind does not show
// in it.
TEST(JsonKind, Names) {
    EXPECT_EQ(jsonKindName(Json("s")), "string");
    EXPECT_EQ(jsonKindName(Json(1)), "number");
    EXPECT_EQ(jsonKindName(Json(1u)), "number");
    EXPECT_EQ(jsonKindName(Json(1.5)), "number");
    EXPECT_EQ(jsonKindName(Json::object()), "object");
    EXPECT_EQ(jsonKindName(Json::array()), "array");
    EXPECT_EQ(jsonKindName(Json(false)), "bool");
    EXPECT_EQ(jsonKindName(Json(nullptr)), "null");
}

// --- Malformed input ----------------------------------------------------------------------

struct Malformed {
    std::string in;
    std::string error;
};

// Serves the EndOfInput, Syntax and Range tables, whose entries pair a text with the full message
// it must give.
class JsonMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(JsonMalformed, GivesErrorText) {
    // The list starts with a leftover entry and must be empty after a failure. That also covers
    // texts that fail after a complete first member, such as {"a":1 "b":2}, so a caller never sees
    // a partial list or one from an earlier read.
    JsonMembers members{{"stale", Json(1)}};
    auto value = readJson(GetParam().in, &members);
    ASSERT_FALSE(value) << "input: " << GetParam().in;
    EXPECT_EQ(value.error().message, GetParam().error) << "input: " << GetParam().in;
    EXPECT_TRUE(members.empty());
}

constexpr const char* kEnd = "unexpected end of JSON input";

// These texts could still become valid with more input, so they get one common message instead of
// a complaint about a character. "-", "1." and "1e" belong here because a digit must follow. The
// last entry also holds a sequence cut short, but bad bytes in a string are only replaced; the
// missing quote is the error.
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, JsonMalformed,
    ::testing::Values(Malformed{"", kEnd}, Malformed{" \n\t\r", kEnd}, Malformed{"[", kEnd}, Malformed{"[1", kEnd},
                      Malformed{"[1,", kEnd}, Malformed{"[1, ", kEnd}, Malformed{"{", kEnd}, Malformed{"{ ", kEnd},
                      Malformed{R"({"a")", kEnd}, Malformed{R"({"a":)", kEnd}, Malformed{R"({"a":1)", kEnd},
                      Malformed{R"({"a":1,)", kEnd}, Malformed{R"("abc)", kEnd}, Malformed{R"(")", kEnd},
                      Malformed{R"("\)", kEnd}, Malformed{R"("\u12)", kEnd}, Malformed{R"("\ud800\)", kEnd},
                      Malformed{"tru", kEnd}, Malformed{"n", kEnd}, Malformed{"-", kEnd}, Malformed{"1.", kEnd},
                      Malformed{"1e", kEnd}, Malformed{"1e+", kEnd}, Malformed{"\"\xE2\x82", kEnd}));

// The message names the offending character and what was being read at that point. A leading zero
// ends the number, so in "01" the 1 is extra input: it is reported "after top-level value", or
// "after array element" within [01]. Unprintable and non-ASCII bytes appear as escapes, which also
// covers a byte order mark and a NUL after the value. A lone high surrogate is tolerated, but a
// malformed escape following it is not.
INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonMalformed,
    ::testing::Values(
        Malformed{"x", "invalid character 'x' looking for beginning of value"},
        Malformed{"NaN", "invalid character 'N' looking for beginning of value"},
        Malformed{"Infinity", "invalid character 'I' looking for beginning of value"},
        Malformed{"-Infinity", "invalid character 'I' in numeric literal"},
        Malformed{"+1", "invalid character '+' looking for beginning of value"},
        Malformed{".5", "invalid character '.' looking for beginning of value"},
        Malformed{"'a'", "invalid character '\\'' looking for beginning of value"},
        Malformed{"/* c */ 1", "invalid character '/' looking for beginning of value"},
        Malformed{"[1] // c", "invalid character '/' after top-level value"},
        Malformed{"\v1", "invalid character '\\v' looking for beginning of value"},
        Malformed{"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
        Malformed{"01", "invalid character '1' after top-level value"},
        Malformed{"-01", "invalid character '1' after top-level value"},
        Malformed{"[01]", "invalid character '1' after array element"},
        Malformed{"1 2", "invalid character '2' after top-level value"},
        Malformed{"{} {}", "invalid character '{' after top-level value"},
        Malformed{"\"a\"\0"s, "invalid character '\\x00' after top-level value"},
        Malformed{"-x", "invalid character 'x' in numeric literal"},
        Malformed{"1.x", "invalid character 'x' after decimal point in numeric literal"},
        Malformed{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        Malformed{"1ex", "invalid character 'x' in exponent of numeric literal"},
        Malformed{"1e+-1", "invalid character '-' in exponent of numeric literal"},
        Malformed{"1x", "invalid character 'x' after top-level value"},
        Malformed{"trux", "invalid character 'x' in literal true (expecting 'e')"},
        Malformed{"True", "invalid character 'T' looking for beginning of value"},
        Malformed{"nul1", "invalid character '1' in literal null (expecting 'l')"},
        Malformed{"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
        Malformed{"truee", "invalid character 'e' after top-level value"},
        Malformed{"[1,]", "invalid character ']' looking for beginning of value"},
        Malformed{"[,1]", "invalid character ',' looking for beginning of value"},
        Malformed{"[1 2]", "invalid character '2' after array element"},
        Malformed{"[1}", "invalid character '}' after array element"},
        Malformed{R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        Malformed{"{1:2}", "invalid character '1' looking for beginning of object key string"},
        Malformed{"{'a':2}", "invalid character '\\'' looking for beginning of object key string"},
        Malformed{R"({"a" 1})", "invalid character '1' after object key"},
        Malformed{R"({"a"=1})", "invalid character '=' after object key"},
        Malformed{R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        Malformed{R"({"a":1])", "invalid character ']' after object key:value pair"},
        Malformed{R"({"a":})", "invalid character '}' looking for beginning of value"},
        Malformed{"\"a\nb\"", "invalid character '\\n' in string literal"},
        Malformed{"\"a\tb\"", "invalid character '\\t' in string literal"},
        Malformed{"\"\x01\"", "invalid character '\\x01' in string literal"},
        Malformed{"\"\x1f\"", "invalid character '\\x1f' in string literal"},
        Malformed{R"("\x")", "invalid character 'x' in string escape code"},
        Malformed{R"("\U0041")", "invalid character 'U' in string escape code"},
        Malformed{R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        Malformed{R"("\ud800\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        Malformed{R"("\ud800\x")", "invalid character 'x' in string escape code"}));

// Unlike underflow, overflow is an error. The message quotes the number as it was typed, cut to 40
// characters: 1 followed by 400 zeros is shown as 1, 39 zeros and "...". Of two numbers out of
// range the first is reported.
INSTANTIATE_TEST_SUITE_P(
    Range, JsonMalformed,
    ::testing::Values(
        Malformed{"1e400", "number 1e400 out of range"}, Malformed{"-1e400", "number -1e400 out of range"},
        Malformed{"1.8e308", "number 1.8e308 out of range"}, Malformed{"0.1e310", "number 0.1e310 out of range"},
        Malformed{"0.000000000000000000000000000000000000000001e99999999999999999999999", "number 0.00000000000000000000000000000000000000... out of range"},
        Malformed{"[1, 1e999999999999999999999]", "number 1e999999999999999999999 out of range"},
        Malformed{"1" + std::string(400, '0'), "number 1" + std::string(39, '0') + "... out of range"},
        Malformed{R"({"a":1e400,"b":2e400})", "number 1e400 out of range"},
        // A syntax error anywhere wins over a number out of range.
        Malformed{"[1e400, x]", "invalid character 'x' looking for beginning of value"},
        Malformed{"[1e400", kEnd}));

// --- Nesting depth --------------------------------------------------------------------------

std::string nestedArrays(int depth, std::string_view inner = "") {
    return std::string(static_cast<size_t>(depth), '[') + std::string(inner) + std::string(static_cast<size_t>(depth), ']');
}

// The innermost object needs a member value, so the text has a 1 in the middle, while nestedArrays
// can leave its centre empty.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    for (int i = 0; i < depth; ++i) text += '}';
    return text;
}

// A tree of depth nested arrays (depth 1 is "[]"), built without recursion.
Json deepArray(int depth) {
    Json value = Json::array();
    for (int i = 1; i < depth; ++i) {
        Json outer = Json::array();
        // The move keeps a step cheap. A copy would walk the whole tree built so far, and
        // recursively, which the depth of 100000 used below would not allow.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// Built from the constant so that the tests follow a change of the limit.
const std::string kDepthError = "exceeded max depth of " + std::to_string(kMaxJsonDepth);

// The limit itself is accepted and one more is refused. A scalar at the centre adds no level, as
// the cases with an inner 1 show, while arrays and objects count together: an array around objects
// already at the limit is too deep.
TEST(JsonDepth, ReadLimit) {
    EXPECT_EQ(readWrite(nestedArrays(kMaxJsonDepth)), nestedArrays(kMaxJsonDepth));
    EXPECT_EQ(readWrite(nestedArrays(kMaxJsonDepth, "1")), nestedArrays(kMaxJsonDepth, "1"));
    EXPECT_EQ(readWrite(nestedObjects(kMaxJsonDepth)), nestedObjects(kMaxJsonDepth));
    EXPECT_EQ(readError(nestedArrays(kMaxJsonDepth + 1)), kDepthError);
    EXPECT_EQ(readError(nestedArrays(kMaxJsonDepth + 1, "1")), kDepthError);
    EXPECT_EQ(readError(nestedObjects(kMaxJsonDepth + 1)), kDepthError);
    EXPECT_EQ(readError("[" + nestedObjects(kMaxJsonDepth) + "]"), kDepthError);
    // Only open containers count: many siblings at the limit are fine.
    std::string siblings = "[" + nestedArrays(kMaxJsonDepth - 1) + "," + nestedArrays(kMaxJsonDepth - 1) + "]";
    EXPECT_EQ(readWrite(siblings), siblings);
    // An unclosed flood is refused at the limit, not read to its end.
    EXPECT_EQ(readError(std::string(1 << 20, '[')), kDepthError);
}

// The writer must enforce the same limit, because trees built in code never pass the reader's
// check. The very deep tree shows that it gives up at the limit and does not first descend to the
// bottom.
TEST(JsonDepth, WriteLimit) {
    EXPECT_EQ(write(deepArray(kMaxJsonDepth)), nestedArrays(kMaxJsonDepth));
    auto tooDeep = writeJson(deepArray(kMaxJsonDepth + 1));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().message, kDepthError);
    auto tooDeepIndented = writeJson(deepArray(kMaxJsonDepth + 1), JsonLayout::Indented);
    ASSERT_FALSE(tooDeepIndented);
    EXPECT_EQ(tooDeepIndented.error().message, kDepthError);
    EXPECT_EQ(writeJson(deepArray(100000)).error().message, kDepthError);
}

// Runs body on a thread with the stack size of the agent's command threads.
void runOnSmallStack(const std::function<void()>& body) {
    constexpr size_t kStackSize = 256 * 1024;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackSize), 0);
    pthread_t thread;
    // pthread_create takes a non-const void pointer. The cast only gets the callable through that
    // parameter; the thread calls it and does not modify it.
    auto* argument = const_cast<std::function<void()>*>(&body);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      (*static_cast<std::function<void()>*>(arg))();
                      return nullptr;
                  },
                  argument),
              0);
    // The join must come before the return: body and whatever it captured by reference belong to
    // the caller's frame.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Ties the depth limit to the stack it has to fit. Too much stack use for each level would crash
// the process here, so raising the limit or enlarging a recursive frame has to keep this test
// passing. The thread only collects strings, and the comparisons run afterwards on the test's own
// thread.
TEST(JsonDepth, FitsA256KiBStack) {
    const std::string arrays = nestedArrays(kMaxJsonDepth, R"("x")");
    const std::string objects = nestedObjects(kMaxJsonDepth);
    // The same key twice, each time with a value one level short of the limit, so that the
    // enclosing object brings both exactly to it.
    const std::string members = R"({"a":)" + nestedArrays(kMaxJsonDepth - 1) + R"(,"a":)" +
                                nestedObjects(kMaxJsonDepth - 1) + "}";
    std::vector<std::string> results;
    runOnSmallStack([&] {
        // Adds a compact and an indented text for each document, filling results 0 to 3. A failed
        // read adds only its error, which the size check below notices.
        for (const std::string* text : {&arrays, &objects}) {
            auto value = readJson(*text);
            if (!value) {
                results.push_back(value.error().message);
                continue;
            }
            auto compact = writeJson(*value);
            results.push_back(compact ? *compact : compact.error().message);
            auto indented = writeJson(*value, JsonLayout::Indented);
            results.push_back(indented ? *indented : indented.error().message);
        }
        JsonMembers topLevel;
        auto value = readJson(members, &topLevel);
        results.push_back(value ? *writeJson(*value) : value.error().message);
        results.push_back(std::to_string(topLevel.size()));
        // Refusals must fit the small stack too, both for text and for a tree that is one level
        // too deep.
        results.push_back(readError(nestedArrays(kMaxJsonDepth + 1)));
        results.push_back(readError(std::string(1 << 20, '[')));
        results.push_back(writeJson(deepArray(kMaxJsonDepth + 1)).error().message);
    });
    // Stops the test before the indexing below if the thread never ran or a read failed.
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(results[0], arrays);
    std::string indentedArrays;
    // Line i opens with i spaces. For a depth of 2 the expected text is "[", then one space and
    // "[", then two spaces and "x", and after that the brackets close in reverse order.
    for (size_t i = 0; i < kMaxJsonDepth; ++i) indentedArrays += std::string(i, ' ') + "[\n";
    indentedArrays += std::string(kMaxJsonDepth, ' ') + "\"x\"";
    // The decrement sits in the condition because i is unsigned: the body sees kMaxJsonDepth - 1
    // down to 0, and the loop ends without testing for a negative value.
    for (size_t i = kMaxJsonDepth; i-- > 0;) indentedArrays += "\n" + std::string(i, ' ') + "]";
    EXPECT_EQ(results[1], indentedArrays);
    EXPECT_EQ(results[2], objects);
    // The indented text is read back and compared in compact form; the next check then looks at
    // its first 19 characters, which are the first three lines, for the layout itself.
    EXPECT_EQ(readWrite(results[3]), objects);
    EXPECT_EQ(results[3].substr(0, 19), "{\n \"k\": {\n  \"k\": {\n");
    EXPECT_EQ(results[4], R"({"a":)" + nestedObjects(kMaxJsonDepth - 1) + "}");
    EXPECT_EQ(results[5], "2");
    EXPECT_EQ(results[6], kDepthError);
    EXPECT_EQ(results[7], kDepthError);
    EXPECT_EQ(results[8], kDepthError);
}

// --- Top-level members ------------------------------------------------------------------------

TEST(JsonMembersTest, TextOrderWithDuplicates) {
    // The list keeps the members in the order of the text with both entries for "b", while the
    // returned tree is sorted and holds only the last one. Inside a member's value the usual rule
    // applies, so the first "x" is gone from the value of "a" in both places.
    JsonMembers members{{"stale", Json(0)}};
    auto value = readJson(R"( {"b":1, "a":{"x":[1,{"y":2}], "x":3}, "b":"two", "c":null} )", &members);
    ASSERT_TRUE(value);
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second, Json(1));
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(write(members[1].second), R"({"x":3})");
    EXPECT_EQ(members[2].first, "b");
    EXPECT_EQ(members[2].second, Json("two"));
    EXPECT_EQ(members[3].first, "c");
    EXPECT_TRUE(members[3].second.is_null());
    EXPECT_EQ(write(*value), R"({"a":{"x":3},"b":"two","c":null})");
}

// Anything other than a top-level object with members must leave the list empty, and stale entries
// must go even though the read succeeds. An object inside an array does not count as top level,
// and duplicates within a nested object are resolved, not listed.
TEST(JsonMembersTest, OnlyForTopLevelObjects) {
    JsonMembers members{{"stale", Json(0)}};
    ASSERT_TRUE(readJson(R"([{"a":1}])", &members));
    EXPECT_TRUE(members.empty());

    members = {{"stale", Json(0)}};
    ASSERT_TRUE(readJson("{}", &members));
    EXPECT_TRUE(members.empty());

    members = {{"stale", Json(0)}};
    ASSERT_TRUE(readJson("7", &members));
    EXPECT_TRUE(members.empty());

    members.clear();
    auto value = readJson(R"({"a":{"b":1,"b":2}})", &members);
    ASSERT_TRUE(value);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(write(members[0].second), R"({"b":2})");

    ASSERT_TRUE(readJson(R"({"a":1,"a":2})"));  // no members wanted
}

// --- Round trips of random trees ----------------------------------------------------------------

Json randomTree(std::mt19937_64& random, int depth) {
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Cases 7 and 8 are the containers. Below depth 4 only the first seven cases can be drawn,
    // which bounds the recursion whatever the generator returns.
    switch (pick(depth > 4 ? 7 : 9)) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        case 2: return static_cast<int64_t>(random());
        case 3: return random();
        case 4: {
            double d = 0;
            // Draws raw bit patterns, so very small and very large magnitudes turn up as well. NaN
            // and the infinities are drawn again because the writer refuses them.
            do {
                const uint64_t bits = random();
                std::memcpy(&d, &bits, sizeof d);
            } while (!std::isfinite(d));
            return d;
        }
        // Gives -1000 to 1000 in steps of 0.001, for instance 1001500 becomes 1.5. Such short
        // decimals would hardly come out of random bit patterns.
        case 5: return static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000) / 1000.0;
        case 6: {
            std::string s;
            const size_t length = pick(12);
            for (size_t i = 0; i < length; ++i) {
                // Each piece is a complete, valid UTF-8 sequence. A partial one would be replaced
                // on writing, and the tree read back would no longer equal the original.
                static constexpr const char* kPieces[] = {"a", "\"", "\\", "<", "\n", "\x01", "\xC3\xA9", "\xE2\x80\xA8",
                                                         "\xF0\x9F\x98\x80", "/", " ", "\x7f", "\xEF\xBF\xBD"};
                s += kPieces[pick(std::size(kPieces))];
            }
            return s;
        }
        case 7: {
            Json array = Json::array();
            for (size_t i = pick(5); i > 0; --i) array.push_back(randomTree(random, depth + 1));
            return array;
        }
        default: {
            Json object = Json::object();
            // One-letter keys can repeat, in which case the later value overwrites the earlier
            // one, so an object may end up with fewer members than were drawn.
            for (size_t i = pick(5); i > 0; --i) object[std::string(1, static_cast<char>('a' + pick(26)))] = randomTree(random, depth + 1);
            return object;
        }
    }
}

TEST(JsonRoundTripRandom, WriteReadWriteIsStable) {
    // The seed is fixed, and the standard defines this engine's output, so a failing tree comes
    // back on the next run.
    std::mt19937_64 random(20240531);
    for (int i = 0; i < 2000; ++i) {
        const Json tree = randomTree(random, 0);
        for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
            auto first = writeJson(tree, layout);
            ASSERT_TRUE(first) << first.error().message;
            auto back = readJson(*first);
            ASSERT_TRUE(back) << back.error().message << "\n" << *first;
            // Equality goes by value and not by number kind. That matters because a double such as
            // 3.0 is written as 3 and read back as an integer, and a small unsigned value returns
            // as a signed one.
            EXPECT_EQ(*back, tree) << *first;
            auto second = writeJson(*back, layout);
            ASSERT_TRUE(second);
            // Even where the kind changed on the way, the text must be the same again, so
            // rewriting a document never alters it.
            EXPECT_EQ(*second, *first);
            // Another reader agrees on every value we write.
            EXPECT_EQ(Json::parse(*first), tree) << *first;
        }
    }
}

TEST(JsonRoundTripRandom, DoublesReadBackExactly) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) {
        double d = 0;
        const uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        auto text = writeJson(Json(d));
        ASSERT_TRUE(text);
        auto back = readJson(*text);
        ASSERT_TRUE(back) << *text;
        // Whole doubles below 1e21 have no fraction or exponent in their text and may be read as
        // integers, so this conversion must restore the original value exactly.
        const double read = back->get<double>();
        uint64_t readBits = 0;
        std::memcpy(&readBits, &read, sizeof read);
        // Compares the bits because == would accept 0 for -0.
        ASSERT_EQ(readBits, bits) << *text;
        const double magnitude = std::fabs(d);
        const bool exponent = text->find('e') != std::string::npos;
        // Zero is excluded because it lies below 1e-6 but prints as plain digits. The other
        // magnitudes use the exponent form exactly outside the range from 1e-6 to 1e21, and a
        // number's text has no other use for the letter e.
        EXPECT_EQ(exponent, magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) << *text;
    }
}

// --- Size ------------------------------------------------------------------------------------------

TEST(JsonLarge, OneMebibyteDocument) {
    std::string text = "[";
    for (int i = 0; text.size() < (1 << 20); ++i) {
        if (i > 0) text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"item \u00e9 )" + std::to_string(i) +
                R"(","tags":["a","b"],"score":)" + std::to_string(i) + R"(.25,"ok":true})";
    }
    text += "]";
    const auto start = std::chrono::steady_clock::now();
    auto value = readJson(text);
    ASSERT_TRUE(value) << value.error().message;
    auto written = writeJson(*value);
    ASSERT_TRUE(written);
    // The time is only printed. No limit is asserted, so a slow machine does not fail the test.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GT(value->size(), 10000u);
    EXPECT_EQ(*readJson(*written), *value);
    std::cout << "read and wrote " << text.size() << " bytes in "
              << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us\n";
}

}  // namespace
}  // namespace korvane
