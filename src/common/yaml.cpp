/*
 * Reads YAML text into a Json tree and writes such a tree back as block-style YAML. For reading,
 * yaml-cpp's parser sends events to TreeBuilder, which keeps a stack of open collections and
 * places each finished node in its parent; failures leave the callbacks as TreeError, and readYaml
 * turns them into an Error with line and column. For writing, BlockWriter walks the tree, sorts
 * mapping keys with naturalLess and quotes text that would not read back as the same text. Reader
 * and writer share the scalar predicates, so a change to one of them alters both what is read as a
 * number and what is written in quotes. The nesting check stands apart: writeYaml does not call
 * it.
 */
#include "common/yaml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <limits>
#include <map>
#include <streambuf>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace korvane {

namespace {

// ---------------------------------------------------------------------------------------------
// Scalar typing by the YAML 1.2 core schema.

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text fails, so a lone "-" or a bare prefix does not count as a number.
bool allOf(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool isCoreNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool isCoreTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isCoreFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// At most one sign is removed: "--1" leaves "-1", which then fails the digit test.
std::string_view withoutSign(std::string_view s) {
    return (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
}

// Leading zeros do not mean octal: "010" is ten.
bool isDecimalInt(std::string_view s) { return allOf(withoutSign(s), isDigit); }
// "0o18" fails on the 8 and ends up as text.
bool isOctalInt(std::string_view s) { return s.size() > 2 && s.substr(0, 2) == "0o" && allOf(s.substr(2), isOctal); }
// Neither prefixed form takes a sign, so "-0x1F" is text.
bool isHexInt(std::string_view s) { return s.size() > 2 && s.substr(0, 2) == "0x" && allOf(s.substr(2), isHex); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloatNumber(std::string_view s) {
    s = withoutSign(s);
    size_t i = 0;
    size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    }
    // A digit is needed on at least one side of the point: "1." and ".5" pass, "." and ".e5" do
    // not.
    if (intDigits == 0 && fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    // Anything left over refuses the whole, as with "1.2.3".
    return i == s.size();
}

bool isCoreInfinity(std::string_view s) {
    s = withoutSign(s);
    return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool isCoreNan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

double parseDouble(std::string_view s) {
    // from_chars does not take a leading "+", so the sign comes off first and is applied at the
    // end, which also keeps the sign of "-0.0".
    const bool negative = !s.empty() && s[0] == '-';
    std::string_view digits = withoutSign(s);
    double value = 0;
    // When the value is out of range from_chars leaves value untouched, so strtod is asked
    // instead.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size())
        value = std::strtod(std::string(digits).c_str(), nullptr);  // overflow to inf, underflow to 0
    return negative ? -value : value;
}

// An unsigned magnitude as the narrowest tree integer, or a double when it does not fit.
Json integerValue(std::string_view digits, int base, bool negative) {
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
        constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        // 9223372036854775807 is the last value stored signed; 9223372036854775808 is stored
        // unsigned.
        if (!negative && magnitude <= kMaxPositive) return static_cast<int64_t>(magnitude);
        if (!negative) return magnitude;
        // The negative range reaches one further than the positive one. Subtracting from 0 in
        // unsigned arithmetic wraps by definition, where negating the lowest int64_t would
        // overflow.
        if (magnitude <= kMaxPositive + 1) return static_cast<int64_t>(0 - magnitude);
    }
    double value = 0;
    // Reached when the magnitude does not fit: the digits are summed up in floating point, so low
    // digits may be rounded away. Setting bit 0x20 folds capitals, so "F" and "f" both count 15.
    for (char c : digits) value = value * base + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return negative ? -value : value;
}

std::optional<Json> coreNumber(std::string_view s) {
    // Integers are tried before floats because plain digits match the float pattern too; "12"
    // would otherwise become a double. s[0] exists, since isDecimalInt refuses empty text.
    if (isDecimalInt(s)) return integerValue(withoutSign(s), 10, s[0] == '-');
    if (isOctalInt(s)) return integerValue(s.substr(2), 8, false);
    if (isHexInt(s)) return integerValue(s.substr(2), 16, false);
    if (isCoreFloatNumber(s)) return parseDouble(s);
    if (isCoreInfinity(s)) return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                              : std::numeric_limits<double>::infinity();
    if (isCoreNan(s)) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

// What a plain (untagged, unquoted) scalar means.
Json plainScalar(const std::string& s) {
    if (isCoreNull(s)) return nullptr;
    if (isCoreTrue(s)) return true;
    if (isCoreFalse(s)) return false;
    if (auto number = coreNumber(s)) return *number;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Reading: yaml-cpp's parser events build the tree directly, without its node graph.

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
constexpr const char* kTooDeep = "nesting too deep";

// Thrown from the event callbacks through yaml-cpp's parser. It does not derive from
// std::exception, so readYaml needs a handler of its own for it.
struct TreeError {
    YAML::Mark mark;
    std::string message;
};

size_t utf8Length(std::string_view s, size_t i);  // with the writer's scalars below

// yaml-cpp hands bytes that are not UTF-8 through. YAML text cannot carry them, so the writer
// could not write them back: as in JSON text, each reads as U+FFFD. Two keys that differ only
// there are then one key given twice, refused here rather than written into a file that would
// not read again.
std::string wellFormedUtf8(const std::string& text) {
    std::string out;
    size_t done = 0;  // the text before this is in out
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length != 0) {
            i += length;
            continue;
        }
        // Each bad byte gets its own replacement. For "a", 0xFF, "b" this appends "a" and U+FFFD
        // and sets done to 2; the "b" follows after the loop.
        out.append(text, done, i - done).append("\xEF\xBF\xBD");
        done = ++i;
    }
    // A bad byte would have moved done to at least 1, so 0 means there was none and the text goes
    // back unchanged.
    if (done == 0) return text;
    return out.append(text, done, std::string::npos);
}

// A view of the text as an input stream, so the parser reads it without a copy.
class TextBuffer : public std::streambuf {
public:
    // The whole text is the read area, so reading ends at its last byte. The text must outlive the
    // buffer.
    explicit TextBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
};

// Each start event pushes a Frame and each end event pops one; every complete node, whether
// scalar, alias or closed collection, goes through finish(). An instance serves one document, as
// its anchors and node count are not reset.
class TreeBuilder : public YAML::EventHandler {
public:
    explicit TreeBuilder(size_t nodeBudget) : nodeBudget_(nodeBudget) {}

    std::optional<Json>& document() { return document_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // This event carries no text, so a null used as a mapping key is given the text "null".
        static const std::string kNullKey = "null";
        finish(mark, anchor, nullptr, &kNullKey, 1);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto found = anchors_.find(anchor);
        // Anchors are recorded when their node is complete, so "&a [*a]" finds nothing here and
        // cannot build an endless tree.
        if (found == anchors_.end()) throw TreeError{mark, "unknown anchor or an alias inside its own node"};
        const Anchored& a = found->second;
        // The copy counts with all the nodes it holds, which is how repeated aliases use up the
        // budget. It gets no anchor of its own.
        finish(mark, YAML::NullAnchor, a.value, a.scalarText ? &*a.scalarText : nullptr, a.nodes);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // Repaired before typing, so that the value and the key text come from the same string.
        const std::string text = wellFormedUtf8(value);
        finish(mark, anchor, taggedScalar(mark, tag, text), &text, 1);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor, Json::array());
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor, Json::object());
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        Json value;
        YAML::Mark mark;
        YAML::anchor_t anchor;
        // The value of nodes_ when the collection opened; close() works out the member count from
        // it.
        size_t nodesBefore;
        std::optional<std::string> key;  // in a mapping: the key whose value comes next
    };
    struct Anchored {
        Json value;
        // The scalar as written, for an alias used as a mapping key: an anchored 0x10 gives the
        // key "0x10", not "16". Absent for a collection.
        std::optional<std::string> scalarText;
        size_t nodes;
    };

    static Json taggedScalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
        // yaml-cpp passes "?" for a plain scalar without a tag and "!" for a quoted one.
        if (tag == "?") return plainScalar(value);
        if (tag.compare(0, kCoreTag.size(), kCoreTag) != 0) return value;  // quoted, or a tag of its own
        std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
        // With a core tag the text alone decides, quoted or not: !!int "5" is the number 5.
        Json typed = plainScalar(value);
        const bool fits = (kind == "null" && typed.is_null()) || (kind == "bool" && typed.is_boolean()) ||
                          (kind == "int" && typed.is_number_integer()) || (kind == "float" && typed.is_number());
        // This has to come before the test of fits, which also holds for an integer under !!float
        // and would return it as an integer. "!!float 3" becomes 3.0.
        if (kind == "float" && typed.is_number_integer()) return parseDouble(value);
        if (fits) return typed;
        if (kind == "null" || kind == "bool" || kind == "int" || kind == "float")
            throw TreeError{mark, "cannot read \"" + value + "\" as !!" + std::string(kind)};
        // Other core tags keep the text, so "!!str 12" stays "12".
        return value;
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, Json empty) {
        // Refused before the push, so no more than kMaxJsonDepth collections are open at once.
        if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth))
            throw TreeError{mark, kTooDeep};
        stack_.push_back(Frame{std::move(empty), mark, anchor, nodes_, std::nullopt});
    }

    void close() {
        // The frame leaves the stack first, so that finish() finds the parent on top and not the
        // collection itself.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        // The collection itself was not yet counted; its members were.
        size_t inner = nodes_ - frame.nodesBefore;
        // finish() adds the members again together with the collection, so they are taken off
        // here. For a top-level [1, 2] nodes_ goes from 2 back to 0 and then to 3.
        nodes_ = frame.nodesBefore;
        finish(frame.mark, frame.anchor, std::move(frame.value), nullptr, inner + 1);
    }

    // A mapping key as text: a scalar as written, a collection as its compact JSON.
    static std::string keyText(const Json& value, const std::string* scalarText) {
        // The key 010 therefore stays "010", although as a value it would be the number 10.
        if (scalarText) return *scalarText;
        auto written = writeJson(value);
        return written ? *written : value.dump();
    }

    // A complete node: remembered under its anchor, then placed in its parent.
    void finish(const YAML::Mark& mark, YAML::anchor_t anchor, Json value, const std::string* scalarText,
                size_t nodes) {
        // Counted and checked before the value is copied or placed, so a node over the budget is
        // not stored.
        nodes_ += nodes;
        if (nodes_ > nodeBudget_) throw TreeError{mark, "document expands too far through aliases"};
        // The anchor's copy has to be made here, because value is moved away below.
        if (anchor != YAML::NullAnchor)
            anchors_[anchor] = Anchored{value, scalarText ? std::optional(*scalarText) : std::nullopt, nodes};
        if (stack_.empty()) {
            if (!document_) document_ = std::move(value);
            return;
        }
        Frame& parent = stack_.back();
        if (parent.value.is_array()) {
            parent.value.push_back(std::move(value));
        } else if (!parent.key) {
            // In a mapping nodes arrive in turn as key and value; an empty key means this one is a
            // key. Keys are compared as text, so 1 and "1" in one mapping are duplicates.
            std::string key = keyText(value, scalarText);
            if (parent.value.contains(key)) throw TreeError{mark, "mapping key \"" + key + "\" already defined"};
            parent.key = std::move(key);
        } else {
            parent.value.emplace(std::move(*parent.key), std::move(value));
            // Moving the text out leaves the optional engaged. Without the reset the next key
            // would be taken for a value.
            parent.key.reset();
        }
    }

    size_t nodeBudget_;
    // Nodes seen so far, each alias counted at the full size of what it repeats.
    size_t nodes_ = 0;
    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, Anchored> anchors_;
    std::optional<Json> document_;
};

Error yamlError(const YAML::Mark& mark, std::string_view message) {
    // The parser counts from 0; people count from 1.
    return Error{"yaml: line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
                 ": " + std::string(message)};
}

}  // namespace

// Text without a document gives null. The node budget grows with the input: 1000 bytes allow 4 *
// 1000 + 65536 = 69536 nodes.
Expected<Json> readYaml(std::string_view text) {
    // Aliases may repeat nodes, but a document of n bytes that grows past this is an attack.
    TreeBuilder builder(4 * text.size() + 65536);
    // The handlers go from narrow to wide: DeepRecursion is a YAML::Exception, and that is a
    // std::exception, so in another order the wider one would catch first.
    try {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        YAML::Parser parser(in);
        // The return value is not needed: without a document the builder's document simply stays
        // empty.
        parser.HandleNextDocument(builder);  // the first document only
    } catch (const YAML::DeepRecursion& e) {
        return yamlError(e.mark, kTooDeep);  // the parser's own guard, whose text says "bad file"
    } catch (const TreeError& e) {
        return yamlError(e.mark, e.message);
    } catch (const YAML::Exception& e) {
        return yamlError(e.mark, e.msg);
    } catch (const std::exception& e) {
        return Error{std::string("yaml: ") + e.what()};
    }
    return builder.document().value_or(Json());
}

// ---------------------------------------------------------------------------------------------
// Natural order and numbers.

bool naturalLess(std::string_view a, std::string_view b) {
    // Digit runs compare by value and other bytes one by one: "item2" comes before "item10"
    // because its run is shorter.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            size_t iz = i, jz = j;  // leading zeros do not change a run's value
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            // Without leading zeros the longer run is the larger number. Nothing is converted, so
            // runs of any length compare without overflow.
            if (ie - iz != je - jz) return ie - iz < je - jz;
            if (int c = a.substr(iz, ie - iz).compare(b.substr(jz, je - jz)); c != 0) return c < 0;
            i = ie;
            j = je;
            continue;
        }
        // Compared unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((i == a.size()) != (j == b.size())) return i == a.size();
    // Both texts ended together, so they are equal or differ only in leading zeros. Comparing
    // bytes puts "a01" before "a1" and gives distinct keys a definite order.
    return a < b;
}

std::string shortestGeneral(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
    char buf[64];
    // Without a precision to_chars writes the fewest digits that read back as the same double.
    // That takes well under 64 characters, so the result's error code is not looked at.
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));  // [-]d[.ddd]e(+|-)xx
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    // The point is dropped and the exponent says where it belongs: 1234.5 arrives as "1.2345e+03"
    // and leaves digits "12345" with exponent 3.
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view expText = sci.substr(e + 1);
    // from_chars would stop at a "+".
    if (expText[0] == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    // 123456 has exponent 5 and is written out, 1234567 becomes "1.234567e+06"; 0.0001 is written
    // out, 0.00001 becomes "1e-05".
    if (exponent < -4 || exponent >= 6) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        std::string magnitude = std::to_string(std::abs(exponent));
        if (magnitude.size() < 2) magnitude.insert(0, "0");
        return out + magnitude;
    }
    // 0.00025 has digits "25" and exponent -4, so 4 - 1 = 3 zeros stand between the point and the
    // digits.
    if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    const size_t intLength = static_cast<size_t>(exponent) + 1;
    // 1500 has digits "15" and four places before the point, so two zeros are added.
    if (digits.size() <= intLength) return out + digits + std::string(intLength - digits.size(), '0');
    return out + digits.substr(0, intLength) + "." + digits.substr(intLength);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Writing scalars.

// The length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        // The bound is tested first, so a sequence cut off by the end of the text counts as
        // invalid and nothing is read past it.
        return i + k < s.size() && at(i + k) >= lo && at(i + k) <= hi;
    };
    if (c < 0x80) return 1;
    // Stray continuation bytes and the leads 0xC0 and 0xC1, which could only start overlong forms,
    // match no range and end in 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // The narrower second byte after 0xE0 rules out overlong forms, the one after 0xED surrogates.
    // Below, 0xF0 and 0xF4 likewise exclude overlong forms and values above U+10FFFF.
    if (c >= 0xE0 && c <= 0xEF)
        return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
    if (c >= 0xF0 && c <= 0xF4)
        return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// length must be the non-zero result of utf8Length at the same place, as nothing is checked again.
// Bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
uint32_t codePoint(std::string_view s, size_t i, size_t length) {
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (length) {
        case 1: return at(0);
        case 2: return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
        case 3: return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        default: return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    }
}

// YAML's printable set, less the line breaks and tab, which plain and single-quoted scalars
// would fold or strip.
bool printableInline(uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    return cp <= 0xFFFD || cp >= 0x10000;
}

bool needsEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t length = utf8Length(s, i);
        // The test for 0 comes first because codePoint cannot take an invalid sequence.
        if (length == 0 || !printableInline(codePoint(s, i, length))) return true;
        i += length;
    }
    return false;
}

// Words that older YAML readers take as booleans.
bool isYaml11Word(std::string_view s) {
    // readYaml itself takes these words as text; the quotes are for other readers of the written
    // file.
    static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",  "N",   "no",  "No",
                                                  "NO", "on", "On",  "ON",  "off", "Off", "OFF", "="};
    return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Broader than coreNumber: "1.2.3" and "12:30" are text here, yet they get quotes as well. The
// text must not be empty.
bool startsNumberLike(std::string_view s) {
    if (isDigit(s[0])) return true;
    return (s[0] == '-' || s[0] == '+' || s[0] == '.') && s.size() > 1 && (isDigit(s[1]) || s[1] == '.');
}

bool readsAsNonText(std::string_view s) {
    return isCoreNull(s) || isCoreTrue(s) || isCoreFalse(s) || coreNumber(s).has_value() || isYaml11Word(s);
}

bool hasBadIndicator(std::string_view s) {
    static constexpr std::string_view kAlways = ",[]{}#&*!|>'\"%@`";
    if (kAlways.find(s[0]) != std::string_view::npos) return true;
    if (s[0] == '?' || s[0] == ':') return true;
    // "-x" may stay plain. "-" and "- x" would read as a list entry, and two dashes cover the
    // document marker "---".
    if (s[0] == '-') return s.size() == 1 || s[1] == ' ' || s[1] == '-';
    return s.substr(0, 3) == "...";
}

bool plainIsSafe(std::string_view s) {
    // The test for empty text comes first because the later ones read s[0].
    if (s.empty() || readsAsNonText(s) || startsNumberLike(s) || hasBadIndicator(s)) return false;
    // A reader would strip blanks at either end, and a final colon would turn the text into a key.
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    // ": " would divide key from value and " #" would start a comment; "a:b" and "a#b" stay plain.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    return !needsEscapes(s);
}

// Doubling the quote is the only escape this style has: it's becomes 'it''s'. Text with control
// characters must therefore go to doubleQuoted.
std::string singleQuoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

void appendHexEscape(std::string& out, char kind, uint32_t cp, int width) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '\\';
    out += kind;
    // Highest digit first: with width 4 the shifts are 12, 8, 4 and 0, so 0xFEFF is written as
    // FEFF.
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

std::string doubleQuoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t length = utf8Length(s, i);
        if (length == 0) {  // not UTF-8: YAML cannot carry the byte
            out += "\\uFFFD";
            ++i;
            continue;
        }
        const uint32_t cp = codePoint(s, i, length);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            // No "\N" for U+0085: yaml-cpp reads it as the lone byte 0x85, not as the character;
            // "\x85" below reads back as written.
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                // Four digits are enough below: every code point from 0x10000 up counts as
                // printable and is copied as it is.
                if (printableInline(cp)) out.append(s.substr(i, length));
                else if (cp < 0x100) appendHexEscape(out, 'x', cp, 2);
                else appendHexEscape(out, 'u', cp, 4);
        }
        i += length;
    }
    return out + "\"";
}

std::string textScalar(std::string_view s) {
    // The plainest form that reads back wins: ab stays bare, yes becomes 'yes', and text with a
    // line feed goes into double quotes.
    if (plainIsSafe(s)) return std::string(s);
    if (needsEscapes(s)) return doubleQuoted(s);
    return singleQuoted(s);
}

std::string doubleScalar(double value) {
    // The spellings of shortestGeneral, "NaN" and "+Inf", would read back as text, so YAML's own
    // are used here.
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
    std::string text = shortestGeneral(value);
    // Without a point or an exponent the text would read back as an integer.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string scalarText(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float: return doubleScalar(value.get<double>());
        case Json::value_t::string: return textScalar(value.get_ref<const std::string&>());
        // Block style has no form for an empty collection, so the flow form is used. Collections
        // with members do not get here, because node() takes them first.
        case Json::value_t::object: return "{}";
        case Json::value_t::array: return "[]";
        default: return "null";
    }
}

// ---------------------------------------------------------------------------------------------
// Writing collections in block style.

constexpr size_t kIndent = 4;
constexpr size_t kMaxImplicitKey = 1024;  // longer keys need the explicit "? " form

bool isBlockCollection(const Json& value) {
    return (value.is_object() || value.is_array()) && !value.empty();
}

// Two rules hold the output together: the caller has already placed the cursor where a node
// starts, and each node ends with a line feed. Collections therefore pad every line but their
// first.
class BlockWriter {
public:
    std::string take() { return std::move(out_); }

    // A node that starts where the cursor is (after "- " or at the start of a line) and whose
    // further lines stand at `indent`.
    void node(const Json& value, size_t indent) {
        if (value.is_object() && !value.empty()) return mapping(value, indent);
        if (value.is_array() && !value.empty()) return sequence(value, indent);
        out_ += scalarText(value);
        out_ += '\n';
    }

private:
    void pad(size_t n) { out_.append(n, ' '); }

    void mapping(const Json& object, size_t indent) {
        std::vector<const std::string*> keys;
        std::vector<const Json*> values;
        // Indices are sorted instead of the members, so keys and values stay in the object and are
        // reached by pointer.
        std::vector<size_t> order(object.size());
        keys.reserve(object.size());
        values.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) {
            keys.push_back(&it.key());
            values.push_back(&it.value());
        }
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return naturalLess(*keys[a], *keys[b]); });
        bool first = true;
        for (size_t i : order) {
            // The first member continues the line the caller began, for example behind "- ".
            if (!first) pad(indent);
            first = false;
            member(*keys[i], *values[i], indent);
        }
    }

    void member(const std::string& key, const Json& value, size_t indent) {
        // Keys are quoted by the same rules as values, so the text key "1" is written '1' and not
        // as a number.
        std::string keyText = textScalar(key);
        if (keyText.size() > kMaxImplicitKey) {
            out_ += "? " + keyText + "\n";
            // In the explicit form the ":" stands on a line of its own, level with the "?".
            pad(indent);
        } else {
            out_ += keyText;
        }
        out_ += ':';
        if (isBlockCollection(value)) {
            out_ += '\n';
            // The nested collection begins on a new line, and its first line has to be padded here
            // because it pads only the later ones.
            pad(indent + kIndent);
            node(value, indent + kIndent);
        } else {
            out_ += ' ';
            node(value, indent + kIndent);
        }
    }

    void sequence(const Json& array, size_t indent) {
        bool first = true;
        for (const Json& item : array) {
            if (!first) pad(indent);
            first = false;
            out_ += "- ";
            // "- " is two wide, so further lines of the item stand right below its first
            // character.
            node(item, indent + 2);
        }
    }

    std::string out_;
};

}  // namespace

std::string writeYaml(const Json& value) {
    // The result ends with a line feed, even for a single scalar.
    BlockWriter writer;
    writer.node(value, 0);
    return writer.take();
}

MaybeError checkYamlNesting(const Json& value) {
    // An explicit list takes the place of recursion, so a very deep tree cannot exhaust the call
    // stack while it is being checked. The root counts as 1 and scalars count too: {a: 1} reaches
    // 2.
    std::vector<std::pair<const Json*, size_t>> work{{&value, 1}};
    while (!work.empty()) {
        auto [node, nesting] = work.back();
        work.pop_back();
        if (nesting > kMaxYamlNesting) return Error{std::string("yaml: ") + kTooDeep};
        if (node->is_structured())
            for (const Json& child : *node) work.emplace_back(&child, nesting + 1);
    }
    return std::nullopt;
}

}  // namespace korvane
