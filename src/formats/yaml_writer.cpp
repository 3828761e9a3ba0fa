// The YAML writer (formats/yaml.hpp): block style, keys in natural order, texts quoted exactly where
// a plain scalar would read back as something else.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "formats/decimal.hpp"
#include "formats/utf8.hpp"
#include "formats/yaml.hpp"
#include "formats/yaml_schema.hpp"

namespace korvane {

using yaml::coreNumber;
using yaml::isCoreFalse;
using yaml::isCoreNull;
using yaml::isCoreTrue;
using yaml::kTooDeep;

// Takes a digit run on both sides as one unit, so i and j can drift apart: after "a01" and "a1"
// they stand at 3 and 2.
bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isAsciiDigit(a[ie])) ++ie;
            while (je < b.size() && isAsciiDigit(b[je])) ++je;
            // The loops stop one digit before the end of the run, so "000" still keeps one zero to
            // compare.
            size_t iz = i, jz = j;  // leading zeros do not change a run's value
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            // With zeros gone the longer run is the larger number, and runs of equal length
            // compare as text. No run is converted, so its length cannot overflow anything: in
            // item2 and item10 the lengths 1 and 2 decide.
            if (ie - iz != je - jz) return ie - iz < je - jz;
            if (int c = a.substr(iz, ie - iz).compare(b.substr(jz, je - jz)); c != 0) return c < 0;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // When just one text has ended, it sorts first: "a" before "a1".
    if ((i == a.size()) != (j == b.size())) return i == a.size();
    return a < b;
}

std::string shortestGeneral(double value) {
    // YAML would read these words as text, so doubleScalar handles such values itself before it
    // calls here.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
    std::string text;
    appendShortestDecimal(text, value, kGeneralNumberLayout);
    return text;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Writing scalars.

uint32_t codePoint(std::string_view s, size_t i, size_t length) {
    // The step through unsigned char prevents sign extension; a signed 0xC3 would otherwise become
    // 0xFFFFFFC3.
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (length) {
        case 1: return at(0);
        // C3 A9 gives 3 << 6 | 0x29, which is 0xE9. The length must be a nonzero result of
        // utf8SequenceLength, which has already checked the continuation bytes.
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
    // Leaves out just U+FFFE and U+FFFF here; surrogates never decode, since utf8SequenceLength
    // refuses them.
    return cp <= 0xFFFD || cp >= 0x10000;
}

bool needsEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t length = utf8SequenceLength(s, i);
        // An ill-formed byte counts as well, because double quoting is the one form here that
        // replaces it.
        if (length == 0 || !printableInline(codePoint(s, i, length))) return true;
        i += length;
    }
    return false;
}

// Words that older YAML readers take as booleans.
bool isYaml11Word(std::string_view s) {
    static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",  "N",   "no",  "No",
                                                  "NO", "on", "On",  "ON",  "off", "Off", "OFF", "="};
    return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Wider than the core schema's numbers on purpose of quoting: "1.2.3" and "12:30" are caught too,
// though coreNumber takes neither. Needs a non-empty text, as hasBadIndicator does.
bool startsNumberLike(std::string_view s) {
    if (isAsciiDigit(s[0])) return true;
    return (s[0] == '-' || s[0] == '+' || s[0] == '.') && s.size() > 1 && (isAsciiDigit(s[1]) || s[1] == '.');
}

bool readsAsNonText(std::string_view s) {
    return isCoreNull(s) || isCoreTrue(s) || isCoreFalse(s) || coreNumber(s).has_value() || isYaml11Word(s);
}

bool hasBadIndicator(std::string_view s) {
    static constexpr std::string_view kAlways = ",[]{}#&*!|>'\"%@`";
    if (kAlways.find(s[0]) != std::string_view::npos) return true;
    if (s[0] == '?' || s[0] == ':') return true;
    // Quotes "-", "- x" and "--x", the last covering the document marker "---"; "-x" may stay
    // plain.
    if (s[0] == '-') return s.size() == 1 || s[1] == ' ' || s[1] == '-';
    return s.substr(0, 3) == "...";
}

bool plainIsSafe(std::string_view s) {
    // The emptiness test must stand first, since the later ones read s[0].
    if (s.empty() || readsAsNonText(s) || startsNumberLike(s) || hasBadIndicator(s)) return false;
    // A reader strips outer blanks from a plain scalar, and a final colon would turn the text into
    // a mapping key.
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    // ": " would start a mapping value and " #" a comment. Without the blank both are ordinary
    // text, so "a:b" and "a#b" stay plain.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    return !needsEscapes(s);
}

std::string singleQuoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Doubling the quote is the only escape this style has: it's becomes 'it''s', and a
        // backslash stands for itself.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

void appendHexEscape(std::string& out, char kind, uint32_t cp, int width) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '\\';
    out += kind;
    // Emits the highest digit first: for U+0085 at width 2 the shifts 4 and 0 give 8 and 5.
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

std::string doubleQuoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t length = utf8SequenceLength(s, i);
        if (length == 0) {  // not UTF-8: YAML cannot carry the byte
            out += "\\uFFFD";
            ++i;
            continue;
        }
        const uint32_t cp = codePoint(s, i, length);
        // The quote and the backslash are printable, so they have to be picked out before the
        // printable test in the default branch.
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
                if (printableInline(cp)) out.append(s.substr(i, length));
                else if (cp < 0x100) appendHexEscape(out, 'x', cp, 2);
                else appendHexEscape(out, 'u', cp, 4);
        }
        i += length;
    }
    return out + "\"";
}

std::string textScalar(std::string_view s) {
    if (plainIsSafe(s)) return std::string(s);
    // Double quotes are kept for text that needs escapes; the text 12 or true merely needs to stay
    // text and gets single quotes.
    if (needsEscapes(s)) return doubleQuoted(s);
    return singleQuoted(s);
}

std::string doubleScalar(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
    // 8080 becomes "8080.0", while 1e+06 already has its exponent and stays as it is.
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
        // Reached for empty containers only, since node sends the others to mapping or sequence.
        case Json::value_t::object: return "{}";
        case Json::value_t::array: return "[]";
        // Binary and discarded values have no form here and are written as null.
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

// Writes by recursion under one convention: the caller has placed the cursor for a node's first
// line, the node pads its own further lines to indent, and each node ends with a line break.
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
        std::vector<size_t> order(object.size());
        keys.reserve(object.size());
        values.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) {
            // These point at the keys and values inside the tree, so nothing is copied and the
            // tree must not change meanwhile.
            keys.push_back(&it.key());
            values.push_back(&it.value());
        }
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The map iterates in byte order, with item10 before item2. Sorting indexes keeps keys and
        // values paired, and as keys are unique and naturalLess is total, the result does not
        // depend on the sort being stable.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return naturalLess(*keys[a], *keys[b]); });
        bool first = true;
        for (size_t i : order) {
            // The first key follows whatever the cursor stands after, such as "- ", so padding it
            // would break the alignment.
            if (!first) pad(indent);
            first = false;
            member(*keys[i], *values[i], indent);
        }
    }

    void member(const std::string& key, const Json& value, size_t indent) {
        std::string keyText = textScalar(key);
        // Measured in bytes and after quoting, so escapes and quote marks count toward the limit.
        if (keyText.size() > kMaxImplicitKey) {
            out_ += "? " + keyText + "\n";
            // In the explicit form the colon stands on its own line, at the same column as the
            // question mark.
            pad(indent);
        } else {
            out_ += keyText;
        }
        out_ += ':';
        if (isBlockCollection(value)) {
            out_ += '\n';
            // For {"a":{"b":1}} this gives "a:" and, on the next line, "b: 1" four blanks in. The
            // padding is done here because node expects a placed cursor.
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
            // Two is the width of "- ", so the second key of a mapping inside a sequence lines up
            // under its first.
            node(item, indent + 2);
        }
    }

    std::string out_;
};

}  // namespace

std::string writeYaml(const Json& value) {
    BlockWriter writer;
    writer.node(value, 0);
    return writer.take();
}

MaybeError checkYamlNesting(const Json& value) {
    // An explicit work list keeps a very deep tree from using up the call stack, as recursion
    // could. The root counts as level 1 and scalars count too, so [[1]] reaches 3.
    std::vector<std::pair<const Json*, size_t>> work{{&value, 1}};
    while (!work.empty()) {
        // Copies the entry out, because the pop and the later emplace_back would invalidate a
        // reference into work.
        auto [node, nesting] = work.back();
        work.pop_back();
        if (nesting > kMaxYamlNesting) return Error{std::string("yaml: ") + kTooDeep};
        if (node->is_structured())
            for (const Json& child : *node) work.emplace_back(&child, nesting + 1);
    }
    return std::nullopt;
}

}  // namespace korvane
