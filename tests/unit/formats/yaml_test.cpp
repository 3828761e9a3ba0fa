/*
 * Checks the YAML reader and writer against literal texts, and then against each other. Reading
 * tests turn a short document into a Json tree and compare it with an expected tree or an error
 * text. Writing tests compare the exact output bytes. One table of texts with their quoted forms
 * serves both the quoting test and the round trip, so a new entry is checked in both directions.
 * The last tests cover bytes that are not UTF-8 and the nesting bound that reader and writer
 * share.
 */
#include "formats/yaml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvane {
namespace {

// The value of member "x" of a one-line document.
Json readX(const std::string& scalar) {
    // The scalar goes into the document unescaped, so quotes and tags in it are seen by the
    // parser. An empty scalar makes "x: " with nothing after it, which is how the null case comes
    // about.
    auto value = readYaml("x: " + scalar + "\n");
    // A failed read comes back as a text value, so a table case then fails by mismatch with the
    // message in its output, instead of dereferencing an empty result.
    if (!value) return "read error: " + value.error().message;
    return (*value)["x"];
}

// The fixed text "no error" matches none of the expected messages, so an input that is wrongly
// accepted fails the comparison.
std::string readError(const std::string& text) {
    auto value = readYaml(text);
    return value ? "no error" : value.error().message;
}

// Same kinds and values all the way down: 1 and 1.0 differ here (int64 and uint64 are one kind), which Json's own == would not tell.
Json::value_t kind(const Json& v) { return v.is_number_unsigned() ? Json::value_t::number_integer : v.type(); }

// Recursive comparison that settles kind and size first. Each later step may therefore take b to
// be of the same kind as a.
bool identical(const Json& a, const Json& b) {
    if (kind(a) != kind(b) || a.size() != b.size()) return false;
    if (a.is_object()) {
        // Sizes are already equal, so finding each key of a in b proves that the key sets are the
        // same. No second pass from b to a is needed.
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.contains(it.key()) || !identical(it.value(), b[it.key()])) return false;
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!identical(a[i], b[i])) return false;
        return true;
    }
    // -0.0 == 0.0 holds for doubles, so the sign is compared apart. NaN stays unequal even to
    // itself, so a tree that holds one can't be checked with this function.
    if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>())) return false;
    return a == b;
}

::testing::AssertionResult sameTree(const Json& expected, const Json& actual) {
    if (identical(expected, actual)) return ::testing::AssertionSuccess();
    // dump() prints infinities and NaN as null, so a mismatch on those shows as null in the
    // message.
    return ::testing::AssertionFailure() << "expected " << expected.dump() << ", got " << actual.dump();
}

TEST(YamlRead, PlainScalarsAreTypedByTheCoreSchema) {
    const double inf = std::numeric_limits<double>::infinity();
    // Pairs of source text and expected value, where the kind counts too. 0o17 is 1*8+7 = 15 and
    // 0x1F is 16+15 = 31. 9007199254740993 is 2^53+1, which a double can't hold, so it would come
    // out changed if integers were read by way of double. Quotes keep '12' a text, while an
    // explicit !!int turns a quoted "7" back into a number.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"~", nullptr},
        {"", nullptr},
        {"null", nullptr},
        {"NULL", nullptr},
        {"true", true},
        {"False", false},
        {"yes", "yes"},  // a YAML 1.1 word, text in 1.2
        {"off", "off"},
        {"12", 12},
        {"-12", -12},
        {"+12", 12},
        {"0777", 777},  // decimal in 1.2
        {"0o17", 15},
        {"0x1F", 31},
        {"9007199254740993", int64_t{9007199254740993}},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"1.5", 1.5},
        {"1e3", 1000.0},
        {"-.5", -0.5},
        {"1.", 1.0},
        {"6.02E+23", 6.02e23},
        {".inf", inf},
        {"-.Inf", -inf},
        {"1_000", "1_000"},
        {"0b11", "0b11"},
        {"1:30", "1:30"},
        {"'12'", "12"},
        {"\"true\"", "true"},
        {"'~'", "~"},
        {"!!str 12", "12"},
        {"!!float 1", 1.0},
        {"!!int \"7\"", 7},
        {"2024-01-02", "2024-01-02"},
        {"plain text here", "plain text here"},
    };
    for (const auto& [scalar, expected] : cases) EXPECT_TRUE(sameTree(expected, readX(scalar))) << "x: " << scalar;
    // NaN is tested apart from the table because sameTree would report it as different from
    // itself.
    Json nan = readX(".nan");
    EXPECT_TRUE(nan.is_number_float() && std::isnan(nan.get<double>()));
}

TEST(YamlRead, DocumentsCollectionsAndKeys) {
    // An empty text and a text of comments alone both read as a null document, not as an error.
    EXPECT_TRUE(sameTree(nullptr, readYaml("").value()));
    EXPECT_TRUE(sameTree(nullptr, readYaml("# only a comment\n").value()));
    EXPECT_TRUE(sameTree("text", readYaml("text").value()));
    EXPECT_TRUE(sameTree(Json::array({1, "a", nullptr}), readYaml("- 1\n- a\n-\n").value()));
    EXPECT_TRUE(sameTree(Json{{"a", 1}}, readYaml("a: 1\n---\nb: 2\n").value()));  // first document only

    // Keys become text, so every tree is deliverable as JSON.
    auto keyed = readYaml("ports:\n  80: http\n  443: https\ntrue: t\n~: n\n[1, 2]: pair\n'quoted': q\n");
    ASSERT_TRUE(keyed) << keyed.error().message;
    // Keys that are not texts take their JSON spelling: ~ becomes "null" and the list [1, 2]
    // becomes "[1,2]" without the blank. Order doesn't matter in this comparison, since objects
    // are compared by key.
    EXPECT_EQ(*keyed, Json::parse(R"({"ports":{"80":"http","443":"https"},"true":"t","null":"n","[1,2]":"pair",
                                      "quoted":"q"})"));

    auto aliased = readYaml("base: &b {x: 1, y: [2]}\ncopy: *b\n");
    ASSERT_TRUE(aliased);
    // An alias is delivered as a full copy of the anchored tree, as JSON has no way to refer to
    // another node.
    EXPECT_EQ((*aliased)["copy"], (*aliased)["base"]);
}

TEST(YamlRead, FaultsAreErrorsWithTheirPlace) {
    EXPECT_EQ(readError("a: 1\nb: 2\na: 3\n"), "yaml: line 3, column 1: mapping key \"a\" already defined");
    EXPECT_EQ(readError("a: [1, 2\n").substr(0, 14), "yaml: line 2, ");
    EXPECT_EQ(readError("a: *nowhere\n").substr(0, 6), "yaml: ");
    // Column 4 is where the tag starts: "x", ":" and the blank take columns 1 to 3.
    EXPECT_EQ(readError("x: !!int abc\n"), "yaml: line 1, column 4: cannot read \"abc\" as !!int");

    std::string deep(600, '[');
    // The brackets are balanced, so depth is the one thing wrong with this text.
    EXPECT_EQ(readError(deep + std::string(600, ']')).substr(0, 6), "yaml: ");
    EXPECT_NE(readError(deep + std::string(600, ']')).find("nesting too deep"), std::string::npos);

    // Nine levels of ten aliases each would be 10^9 nodes.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Step i appends a list of ten aliases to the list before it; for i = 1 that is "a1: &a1 [*a0,
    // *a0, ...]". The text grows by one short line a step while the expanded tree grows tenfold.
    for (int i = 1; i < 10; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) bomb += prev + (k < 9 ? ", " : "]\n");
    }
    EXPECT_NE(readError(bomb).find("expands too far"), std::string::npos);

    // Past a bound on its nodes (keys and the nodes aliases repeat count too), the reading stops.
    const std::string text = "a: &x [1, 2]\nb: *x\n";  // the mapping, 2 keys, 2 lists of 2
    // The count is 1 mapping + 2 keys + 2 lists of 3 nodes (the list and its two items) = 9, so a
    // bound of 9 is just enough.
    EXPECT_TRUE(readYaml(text, 9).ok());
    EXPECT_EQ(readYaml(text, 7).error().message, "yaml: line 2, column 4: more than 7 nodes");
}

TEST(YamlWrite, BlockLayoutWithFourBlanks) {
    Json tree = Json::parse(R"({
        "name": "cam", "port": 8080, "ratio": 0.5, "on": true, "none": null,
        "empty": {}, "list0": [],
        "server": {"host": "h", "limits": {"cpu": 2}},
        "tags": ["a", "b"],
        "items": [{"id": 1, "v": [1, 2]}, [3, 4], "z"]
    })");
    // Keys come out sorted, not in the order of the source. "- " takes two columns, so the members
    // of a list item line up after it, and the list below "v" starts four further in, at column 10
    // counted from zero. A list directly inside a list begins on its parent's dash line. The key
    // "on" is quoted because YAML 1.1 readers take it for a boolean.
    EXPECT_EQ(writeYaml(tree),
              "empty: {}\n"
              "items:\n"
              "    - id: 1\n"
              "      v:\n"
              "          - 1\n"
              "          - 2\n"
              "    - - 3\n"
              "      - 4\n"
              "    - z\n"
              "list0: []\n"
              "name: cam\n"
              "none: null\n"
              "'on': true\n"
              "port: 8080\n"
              "ratio: 0.5\n"
              "server:\n"
              "    host: h\n"
              "    limits:\n"
              "        cpu: 2\n"
              "tags:\n"
              "    - a\n"
              "    - b\n");
    // An empty root has no lines to lay out in block form, so it is written in flow form.
    EXPECT_EQ(writeYaml(Json::object()), "{}\n");
}

TEST(YamlWrite, KeysInNaturalOrder) {
    std::vector<std::string> keys = {"item10", "item2", "item1", "a", "B", "item02", "x9y", "x10y", "10", "9"};
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
    // Runs of digits compare by value, which puts item2 before item10 and x9y before x10y.
    // Capitals sort before small letters. item02 and item2 are equal by value but still get a
    // fixed order; if they counted as equivalent, std::sort could leave them either way round.
    EXPECT_EQ(keys, (std::vector<std::string>{"9", "10", "B", "a", "item1", "item02", "item2", "item10", "x9y",
                                              "x10y"}));
    // Plain text order would put item10 first, so this shows that the writer uses the natural
    // order for its keys.
    EXPECT_EQ(writeYaml(Json{{"item10", 1}, {"item2", 2}}), "item2: 2\nitem10: 1\n");
}

TEST(YamlWrite, NumbersInTheirShortestForms) {
    // The table has both sides of each switch to exponent form: 123456 stays plain while 1e6
    // becomes 1e+06, and 0.0001 stays plain while 1e-5 becomes 1e-05. Exponents have at least two
    // digits, and 0.1 shows that no digits are printed beyond those that identify the double.
    const std::vector<std::pair<double, std::string>> general = {
        {8080, "8080"},   {1e6, "1e+06"},       {1e-5, "1e-05"},     {0.0001, "0.0001"},  {123456, "123456"},
        {1234567, "1.234567e+06"}, {0.1, "0.1"}, {-2.5, "-2.5"},      {1e21, "1e+21"},     {5e-324, "5e-324"},
    };
    for (const auto& [value, text] : general) EXPECT_EQ(shortestGeneral(value), text) << value;

    // Integers never take the exponent form here: the integer 1000000 is written in full, but the
    // double 1e6 as 1e+06. The difference keeps the kind when the text is read back.
    const std::vector<std::pair<Json, std::string>> scalars = {
        {1000000, "1000000"},
        {int64_t{9007199254740993}, "9007199254740993"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        {1.0, "1.0"},  // stays a float when read back
        {1e6, "1e+06"},
        {1e-5, "1e-05"},
        {-0.0, "-0.0"},
        {2.5, "2.5"},
        {std::numeric_limits<double>::infinity(), ".inf"},
        {-std::numeric_limits<double>::infinity(), "-.inf"},
        {std::numeric_limits<double>::quiet_NaN(), ".nan"},
    };
    for (const auto& [value, text] : scalars) EXPECT_EQ(writeYaml(Json{{"v", value}}), "v: " + text + "\n");
}

// Texts that would read back as something else are quoted; the rest stay plain.
const std::vector<std::pair<std::string, std::string>> kTextCases = {
    {"plain text", "plain text"},
    {"a:b", "a:b"},
    {"-x", "-x"},
    {"it's", "it's"},
    {"é ü", "é ü"},
    {"http://h:80/p?q#f", "http://h:80/p?q#f"},
    {"", "''"},
    {"true", "'true'"},
    {"False", "'False'"},
    {"null", "'null'"},
    {"~", "'~'"},
    {"123", "'123'"},
    {"-1", "'-1'"},
    {"1e3", "'1e3'"},
    {"0x1F", "'0x1F'"},
    {"0o7", "'0o7'"},
    {".5", "'.5'"},
    {".inf", "'.inf'"},
    {".NaN", "'.NaN'"},
    {"1.2.3", "'1.2.3'"},
    {"yes", "'yes'"},
    {"No", "'No'"},
    {"on", "'on'"},
    {"OFF", "'OFF'"},
    {" lead", "' lead'"},
    {"trail ", "'trail '"},
    {"a: b", "'a: b'"},
    {"a #b", "'a #b'"},
    {"key:", "'key:'"},
    {"#x", "'#x'"},
    {"- x", "'- x'"},
    {"-", "'-'"},
    {"---", "'---'"},
    {"...", "'...'"},
    {"?x", "'?x'"},
    {":x", "':x'"},
    {"[a]", "'[a]'"},
    {"{a}", "'{a}'"},
    {"*ref", "'*ref'"},
    {"&anchor", "'&anchor'"},
    {"!tag", "'!tag'"},
    {"|", "'|'"},
    {">", "'>'"},
    {"%x", "'%x'"},
    {"@x", "'@x'"},
    {"`x", "'`x'"},
    {"'q'", "'''q'''"},
    {"\"q\"", "'\"q\"'"},
    {"line\nbreak", "\"line\\nbreak\""},
    {"tab\there", "\"tab\\there\""},
    {"bell\x07", "\"bell\\x07\""},
    {"del\x7f", "\"del\\x7F\""},
    {"nul" + std::string(1, '\0'), "\"nul\\0\""},
    {"back\\slash\n", "\"back\\\\slash\\n\""},
    {"sep\xE2\x80\xA8", "\"sep\\L\""},
    {"bom\xEF\xBB\xBF", "\"bom\\uFEFF\""},
    {"c1\xC2\x80", "\"c1\\x80\""},
    // Not "\N", which yaml-cpp reads as the lone byte 0x85 (the round trip below would fail).
    {"nel\xC2\x85", "\"nel\\x85\""},
};

// Single quotes are the usual form, with a quote inside doubled, so 'q' becomes '''q'''. Texts
// with control characters or special line separators need double quotes, because escapes work only
// there.
TEST(YamlWrite, TextsAreQuotedExactlyWhereNeeded) {
    for (const auto& [text, scalar] : kTextCases) {
        EXPECT_EQ(writeYaml(Json{{"v", text}}), "v: " + scalar + "\n") << text;
        // Keys follow the same quoting rules as values, so one expected form serves both.
        EXPECT_EQ(writeYaml(Json{{text, 1}}), scalar + ": 1\n") << text;
    }
    // This case can't join the table: the lone byte is written as U+FFFD, so it would not read
    // back as the text it came from.
    EXPECT_EQ(writeYaml(Json{{"v", "bad\xff"}}), "v: \"bad\\uFFFD\"\n");
}

TEST(YamlRoundTrip, WhatIsWrittenReadsBackTheSame) {
    Json texts = Json::object();
    Json keyed = Json::object();
    for (size_t i = 0; i < kTextCases.size(); ++i) {
        texts["t" + std::to_string(i)] = kTextCases[i].first;
        // The value is the entry's index, so a text that reads back as another entry's key shows
        // up. The texts in the table must be distinct, or one would overwrite the other here.
        keyed[kTextCases[i].first] = static_cast<int64_t>(i);
    }
    // The long key has 9 + 1100 = 1109 characters, more than the 1024 YAML allows for a key
    // written simply before its colon. NaN is absent because no comparison could pass with it.
    const std::vector<Json> trees = {
        texts,
        keyed,
        Json{{"long key " + std::string(1100, 'k'), 1}},
        Json::parse(R"({"a": [[[1]], {"b": {"c": [{}, []]}}], "n": null, "t": true, "f": false})"),
        Json{{"i", int64_t{9007199254740993}}, {"u", std::numeric_limits<uint64_t>::max()},
             {"m", std::numeric_limits<int64_t>::min()}, {"d", 1.0}, {"e", 1e6}, {"g", 0.1}, {"h", 1e-7},
             {"k", 1e300}, {"z", -0.0}, {"big", 123456.0}, {"inf", std::numeric_limits<double>::infinity()}},
        Json{{"list", Json::array({"", " ", "0", "x: y", Json::array(), Json::object(), nullptr})}},
    };
    for (const Json& tree : trees) {
        const std::string text = writeYaml(tree);
        auto back = readYaml(text);
        ASSERT_TRUE(back) << back.error().message << "\n" << text;
        EXPECT_TRUE(sameTree(tree, *back)) << text;
    }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// yaml-cpp lets bytes that are not UTF-8 through, which no YAML text can carry back: each reads as
// U+FFFD, and two keys that differ only in such bytes are one key given twice (written, they
// would have made a file that does not read).
TEST(YamlRead, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    // The UTF-8 bytes of U+FFFD.
    const std::string bad = "\xEF\xBF\xBD";
    // 0xE4 is followed by no continuation byte, and neither is the first 0xC3, so each becomes one
    // replacement. The "(" after them is kept, and 0xC3 0xA9 is a whole "é" and passes unchanged.
    EXPECT_TRUE(sameTree(Json{{"k" + bad, "v" + bad + bad + "(\xC3\xA9"}},
                         readYaml("k\xff: v\xe4\xc3(\xc3\xa9\n").value()));
    EXPECT_EQ(readError("x\xe4 k: 1\nx\xff k: 2\n"),
              "yaml: line 2, column 1: mapping key \"x" + bad + " k\" already defined");
}

// Writer and reader agree on how deep a tree may nest: at the bound it is written and read back;
// one level more is refused before writing, since its text would not read (a configuration
// change would otherwise leave a file that no later change or read-back could take).
TEST(YamlNesting, TheWritersBoundIsTheReaders) {
    // Mappings and sequences are nested in turn, so the bound is shown to hold for both kinds.
    for (bool sequences : {false, true}) {
        Json tree = 1;  // the scalar at the bottom is one of the nested nodes
        // Counting starts at 1 for the scalar, so the loop adds kMaxYamlNesting - 1 containers and
        // the tree ends exactly at the bound.
        for (size_t nodes = 1; nodes < kMaxYamlNesting; ++nodes)
            tree = sequences ? Json::array({tree}) : Json{{"a", tree}};
        EXPECT_FALSE(checkYamlNesting(tree));
        auto back = readYaml(writeYaml(tree));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(sameTree(tree, *back));

        const Json deeper = sequences ? Json::array({tree}) : Json{{"a", tree}};
        // The check returns an error when the tree is too deep and nothing when it fits, so a true
        // result means refusal.
        ASSERT_TRUE(checkYamlNesting(deeper));
        EXPECT_EQ(checkYamlNesting(deeper)->message, "yaml: nesting too deep");
        // writeYaml itself doesn't enforce the bound: it returns a text that the reader then
        // refuses. Code that stores a tree has to call checkYamlNesting first.
        EXPECT_FALSE(readYaml(writeYaml(deeper)));
    }
}

}  // namespace
}  // namespace korvane
