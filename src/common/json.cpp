/*
 * Converts JSON text to a Json tree and back, with the open containers held on a heap vector in
 * both directions and nesting capped at kMaxJsonDepth. Reader runs a loop of three states in which
 * a slot pointer names the place for the next value, while its helpers move one shared cursor and
 * record the first error. Writer walks the tree with a stack of positions and appends to a single
 * output string. Bytes that are not well-formed UTF-8 are replaced by U+FFFD in both directions
 * instead of failing the call. A Reader or Writer lives for one call of readJson or writeJson.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "common/text.hpp"

namespace korvane {

// Object keys are std::string in a std::map: their order is char_traits<char>::compare, which
// compares as unsigned char, so "\xc3\xa9" sorts after "z" as byte order wants.
static_assert(std::char_traits<char>::lt('z', '\x80'), "std::string must compare keys as unsigned bytes");

namespace {

using Byte = unsigned char;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence that starts at p (a byte >= 0x80), or 0 when
// that byte does not start one: overlong forms, encoded surrogates, code points above
// U+10FFFF and truncated sequences are all ill-formed, and then only the first byte is bad.
size_t utf8SequenceLength(const Byte* p, const Byte* end) {
    const Byte c = p[0];
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as ill-formed.
    const auto cont = [&](size_t i, Byte lo = 0x80, Byte hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of code points below
    // 0x80.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // E0 A0 80 is U+0800, the lowest code point that needs three bytes; ED 9F BF is U+D7FF,
        // the last one before the surrogates.
        const Byte lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const Byte hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 90 80 80 is U+10000, the lowest code point that needs four bytes; F4 8F BF BF is
        // U+10FFFF.
        const Byte lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const Byte hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    // Stray continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and everything from 0xF5 up end here.
    return 0;
}

// Encodes cp without checking it, so the caller has to keep surrogates and values above U+10FFFF
// out; readEscape does. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unlike std::isdigit this does not depend on the locale and is defined for a negative char.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as error texts show it: 'x', '\'', '\n', '\x01', '\xff'.
std::string quoteChar(char ch) {
    // The unsigned copy keeps c >> 4 within 0 to 15; with a signed char, a byte such as 0xFF would
    // index kHex below its start.
    const auto c = static_cast<Byte>(ch);
    switch (c) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\a': return "'\\a'";
        case '\b': return "'\\b'";
        case '\f': return "'\\f'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\v': return "'\\v'";
        default: break;
    }
    if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// Bytes a string can hold as they are while reading: not '"', '\\', controls or non-ASCII.
struct PlainTable {
    bool plain[256]{};
    constexpr PlainTable() {
        // 0x7F counts as plain, since JSON bars only the controls below 0x20 from strings. Entries
        // from 0x80 up stay false, which makes readString stop there and check the UTF-8.
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kReadPlain;

// ---------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------

// Iterative, so that the depth of the input never becomes the depth of the C++ stack: the
// containers being filled sit on a heap vector of at most kMaxJsonDepth entries.
class Reader {
public:
    // The text is viewed, not copied, so it has to outlive the Reader. members may be null when
    // the caller does not want the top-level members.
    Reader(std::string_view text, JsonMembers* members)
        : p_(text.data()), end_(text.data() + text.size()), members_(members) {}

    Expected<Json> read();

private:
    struct Frame {
        // Points into the tree under construction. The pointer holds because a parent array grows
        // only after the frame of its last element has been popped, and the nodes of a std::map do
        // not move.
        Json* node;
        bool isArray;
        bool collectMembers;  // the top-level object whose members go to members_
    };

    // These four are all the white space JSON has; a vertical tab or a no-break space between
    // tokens becomes a syntax error.
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The first message wins, and the constant false lets a helper record an error and return in
    // one statement.
    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }
    bool failEnd() { return fail("unexpected end of JSON input"); }
    // Reads the byte at p_, so callers rule out the end of the text first and report that through
    // failEnd.
    bool failChar(std::string_view context) {
        return fail("invalid character " + quoteChar(*p_) + " " + std::string(context));
    }

    // The readers below return false once an error is recorded, and on success leave p_ just after
    // what they consumed.
    bool readString(std::string& out);
    bool readEscape(std::string& out);
    bool readHex4(uint32_t& value);
    bool readNumber(Json& slot);
    bool readLiteral(std::string_view word);
    // pushed is only ever set to true, so the caller starts it as false; it stays false for an
    // empty container.
    bool openContainer(Json& slot, bool isArray, bool& pushed);
    void finishMembers(Json& object);

    const char* p_;
    const char* end_;
    JsonMembers* members_;
    std::vector<Frame> stack_;
    std::optional<std::string> error_;
    // A number out of range is reported only when the text has no syntax error, as a decoder
    // that checks the whole text first and converts after does.
    std::optional<std::string> rangeError_;
};

// For {"a":[1]} the states run like this: Value opens the object, Key reads "a" and aims slot at
// its entry, Value opens the array and aims slot at a new element, Value stores 1. AfterValue then
// closes the array, closes the object, and on its third pass finds the stack empty and the text
// used up.
Expected<Json> Reader::read() {
    // Drops what an earlier call left. The list also stays empty when the top-level value is not
    // an object.
    if (members_) members_->clear();
    Json root;
    Json* slot = &root;  // where the next value goes
    stack_.reserve(16);

    // The loop is left by break on success and failure alike; afterwards error_ and rangeError_
    // tell which it was.
    enum class Next { Value, Key, AfterValue } next = Next::Value;
    for (;;) {
        if (next == Next::Value) {
            skipSpace();
            if (p_ == end_) {
                failEnd();
                break;
            }
            // A break inside the switch leaves only the switch, so ok carries a failure to the
            // test after it, which leaves the loop.
            bool ok = true;
            switch (*p_) {
                case '{':
                case '[': {
                    const bool isArray = *p_ == '[';
                    bool pushed = false;
                    if (!openContainer(*slot, isArray, pushed)) {
                        ok = false;
                        break;
                    }
                    if (pushed) {
                        // Not empty: go on inside it.
                        if (isArray) {
                            slot = &slot->get_ptr<Json::array_t*>()->emplace_back();
                            continue;
                        }
                        // openContainer has skipped the white space after the brace, as the Key
                        // state expects.
                        next = Next::Key;
                        continue;
                    }
                    break;  // empty, complete
                }
                case '"': {
                    std::string s;
                    ok = readString(s);
                    if (ok) *slot = std::move(s);
                    break;
                }
                case 't':
                    ok = readLiteral("true");
                    if (ok) *slot = true;
                    break;
                case 'f':
                    ok = readLiteral("false");
                    if (ok) *slot = false;
                    break;
                case 'n':
                    ok = readLiteral("null");
                    if (ok) *slot = nullptr;
                    break;
                default:
                    if (*p_ == '-' || isDigit(*p_)) {
                        ok = readNumber(*slot);
                    } else {
                        ok = failChar("looking for beginning of value");
                    }
                    break;
            }
            if (!ok) break;
            next = Next::AfterValue;
        } else if (next == Next::Key) {
            // White space already skipped; the object is stack_.back().
            if (p_ == end_) {
                failEnd();
                break;
            }
            if (*p_ != '"') {
                failChar("looking for beginning of object key string");
                break;
            }
            std::string key;
            if (!readString(key)) break;
            skipSpace();
            if (p_ == end_) {
                failEnd();
                break;
            }
            if (*p_ != ':') {
                failChar("after object key");
                break;
            }
            ++p_;
            const Frame& frame = stack_.back();
            if (frame.collectMembers) {
                // Top-level members are appended in the order of the text, duplicates included,
                // while the object node itself stays empty until finishMembers. The vector may
                // move its entries as it grows, but by then the previous member's value is
                // complete and nothing points into it.
                slot = &members_->emplace_back(std::move(key), Json()).second;
            } else {
                // A duplicate key finds its earlier slot, which the value overwrites.
                slot = &frame.node->get_ptr<Json::object_t*>()->try_emplace(std::move(key)).first->second;
            }
            next = Next::Value;
        } else {  // AfterValue
            skipSpace();
            // The root value is complete, so only white space may follow: "1 2" fails at the 2.
            if (stack_.empty()) {
                if (p_ != end_) failChar("after top-level value");
                break;
            }
            if (p_ == end_) {
                failEnd();
                break;
            }
            const Frame frame = stack_.back();
            const char c = *p_;
            if (frame.isArray) {
                if (c == ',') {
                    ++p_;
                    // The element exists as null before its value is read. For [1,] the bracket
                    // then fails as the beginning of a value, and the whole tree is dropped with
                    // the error.
                    slot = &frame.node->get_ptr<Json::array_t*>()->emplace_back();
                    next = Next::Value;
                } else if (c == ']') {
                    ++p_;
                    // next stays AfterValue, because the container just closed is itself a
                    // finished value of its parent.
                    stack_.pop_back();
                } else {
                    failChar("after array element");
                    break;
                }
            } else {
                if (c == ',') {
                    ++p_;
                    skipSpace();
                    // Going to Key rather than AfterValue makes a trailing comma an error: in
                    // {"a":1,} the brace is not the quote a key needs.
                    next = Next::Key;
                } else if (c == '}') {
                    ++p_;
                    // Only now is the member list whole, so only now can the last value of each
                    // key be known.
                    if (frame.collectMembers) finishMembers(*frame.node);
                    stack_.pop_back();
                } else {
                    failChar("after object key:value pair");
                    break;
                }
            }
        }
    }

    // In [1e999,] the misplaced bracket is reported, not the number; [1e999] reports the number.
    if (!error_ && rangeError_) error_ = std::move(rangeError_);
    if (error_) {
        // On failure the caller's list is emptied too, so it never shows half of a document.
        if (members_) members_->clear();
        return Error{std::move(*error_)};
    }
    return root;
}

// At '{' or '['. Makes slot that container. An empty one is read whole; otherwise it is
// pushed and p_ left after the bracket and its white space.
bool Reader::openContainer(Json& slot, bool isArray, bool& pushed) {
    // The stack holds the containers already open around this one, so exactly kMaxJsonDepth levels
    // are accepted. The test comes before the check for emptiness, so an empty container one level
    // too deep fails as well.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth))
        return fail("exceeded max depth of " + std::to_string(kMaxJsonDepth));
    ++p_;
    // The assignment also discards a value that an earlier duplicate of the key left in this slot.
    slot = isArray ? Json::array() : Json::object();
    skipSpace();
    if (p_ == end_) return failEnd();
    if (*p_ == (isArray ? ']' : '}')) {
        ++p_;
        return true;
    }
    // The stack is empty only for the top-level container, so members of nested objects go
    // straight into their own node.
    const bool collect = !isArray && members_ != nullptr && stack_.empty();
    stack_.push_back(Frame{&slot, isArray, collect});
    pushed = true;
    return true;
}

// Copies a tree without recursion (nlohmann's copy constructor recurses once per level).
Json deepCopy(const Json& source) {
    Json result;
    // Each entry pairs a source node with a destination that already exists as null. Entries are
    // taken from the back, so the order of filling differs from the order of the tree, which does
    // not change the result.
    std::vector<std::pair<const Json*, Json*>> work{{&source, &result}};
    while (!work.empty()) {
        // Taken by value: pop_back and the emplace_back calls below would invalidate a reference
        // into work.
        const auto [from, to] = work.back();
        work.pop_back();
        if (from->is_object()) {
            *to = Json::object();
            auto& object = *to->get_ptr<Json::object_t*>();
            // Addresses of map values stay good while more keys are added, so they can be queued
            // at once.
            for (const auto& [key, value] : *from->get_ptr<const Json::object_t*>())
                work.emplace_back(&value, &object.emplace(key, Json()).first->second);
        } else if (from->is_array()) {
            const auto& fromArray = *from->get_ptr<const Json::array_t*>();
            *to = Json::array();
            auto& array = *to->get_ptr<Json::array_t*>();
            array.resize(fromArray.size());  // no reallocation after the pointers are taken
            for (size_t i = 0; i < fromArray.size(); ++i) work.emplace_back(&fromArray[i], &array[i]);
        } else {
            *to = *from;
        }
    }
    return result;
}

// The top-level object, read into members_, gets a copy of each key's last value.
void Reader::finishMembers(Json& object) {
    auto& map = *object.get_ptr<Json::object_t*>();
    // Going backwards, the first entry met for a key is its last in the text, and try_emplace
    // ignores the earlier ones. For {"a":1,"b":2,"a":3} the visits are a=3, b=2, a=1, and the
    // object ends up with a=3 and b=2.
    for (auto it = members_->rbegin(); it != members_->rend(); ++it) {
        auto [pos, inserted] = map.try_emplace(it->first);
        // Copied rather than moved, since members_ belongs to the caller, who receives these
        // values as well.
        if (inserted) pos->second = deepCopy(it->second);
    }
}

bool Reader::readLiteral(std::string_view word) {
    ++p_;  // the first letter chose the word
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
        if (p_ == end_) return failEnd();
        if (*p_ != word[i]) {
            return failChar("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
        }
    }
    // What follows the word is not looked at here; for "truex" the AfterValue state rejects the x.
    return true;
}

// Leaves p_ after the fourth digit. Four digits give at most 0xFFFF, so code points beyond that
// need a surrogate pair.
bool Reader::readHex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
        if (p_ == end_) return failEnd();
        const int digit = hexValue(*p_);
        if (digit < 0) return failChar("in \\u hexadecimal character escape");
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

// At the backslash.
bool Reader::readEscape(std::string& out) {
    ++p_;
    if (p_ == end_) return failEnd();
    switch (*p_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            ++p_;
            uint32_t cp = 0;
            if (!readHex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
                // A high surrogate combines only with a low surrogate escape right after it;
                // otherwise it alone reads as U+FFFD and what follows is read as usual.
                if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    uint32_t low = 0;
                    bool hex = true;
                    for (int i = 2; i < 6; ++i) {
                        const int digit = hexValue(p_[i]);
                        if (digit < 0) {
                            hex = false;
                            break;
                        }
                        low = low << 4 | static_cast<uint32_t>(digit);
                    }
                    if (hex && low >= 0xDC00 && low < 0xE000) {
                        p_ += 6;
                        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                        return true;
                    }
                }
                out += kReplacement;
            } else if (cp >= 0xDC00 && cp < 0xE000) {
                // A low surrogate that no high one claimed stands for no character.
                out += kReplacement;
            } else {
                appendUtf8(out, cp);
            }
            return true;  // p_ is already past the escape
        }
        default: return failChar("in string escape code");
    }
    ++p_;
    return true;
}

// At the opening quote; leaves p_ after the closing one.
bool Reader::readString(std::string& out) {
    ++p_;
    for (;;) {
        // Unremarkable bytes are gathered as a run and appended in one go; the loop below stops at
        // a quote, a backslash, a control, a non-ASCII byte or the end.
        const char* run = p_;
        while (p_ != end_ && kReadPlain.plain[static_cast<Byte>(*p_)]) ++p_;
        out.append(run, p_);
        if (p_ == end_) return failEnd();
        const auto c = static_cast<Byte>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            if (!readEscape(out)) return false;
        } else if (c < 0x20) {
            // A raw newline or tab inside a string is an error; it has to be written as an escape.
            return failChar("in string literal");
        } else {
            const auto* at = reinterpret_cast<const Byte*>(p_);
            const size_t n = utf8SequenceLength(at, reinterpret_cast<const Byte*>(end_));
            if (n == 0) {
                // Bytes E2 82 followed by the closing quote give two replacements, and the quote
                // still ends the string because it was never taken as part of the sequence.
                out += kReplacement;  // one per bad byte
                ++p_;
            } else {
                out.append(p_, n);
                p_ += n;
            }
        }
    }
}

// The decimal magnitude (floor of log10) of a well-formed, non-zero number literal, saturated
// far beyond any double: it tells overflow from underflow when conversion is out of range.
int64_t decimalMagnitude(std::string_view literal) {
    size_t i = literal[0] == '-' ? 1 : 0;
    int64_t magnitude = 0;
    int64_t integerDigits = 0;
    while (i < literal.size() && isDigit(literal[i])) ++integerDigits, ++i;
    const bool integerZero = literal[literal[0] == '-' ? 1 : 0] == '0';
    if (!integerZero) {
        // 123 has three integer digits and magnitude 2.
        magnitude = integerDigits - 1;
    } else if (i < literal.size() && literal[i] == '.') {
        ++i;
        int64_t zeros = 0;
        while (i < literal.size() && literal[i] == '0') ++zeros, ++i;
        // 0.001 has two zeros after the point and magnitude -3.
        magnitude = -(zeros + 1);
    }
    while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
    if (i < literal.size()) {
        ++i;
        bool negative = false;
        if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
        int64_t exponent = 0;
        for (; i < literal.size(); ++i) {
            // Further digits are ignored once the exponent reaches 10^12, which keeps it below
            // 10^13 and far from overflowing, however long the literal is.
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
        }
        // The written exponent shifts the magnitude: 0.001e400 gives -3 + 400 = 397, an overflow,
        // and 123e-400 gives 2 - 400 = -398, an underflow.
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude;
}

// At '-' or a digit: the grammar of RFC 8259, then the value.
bool Reader::readNumber(Json& slot) {
    const char* start = p_;
    if (*p_ == '-') {
        ++p_;
        if (p_ == end_) return failEnd();
        if (!isDigit(*p_)) return failChar("in numeric literal");
    }
    // A leading zero ends the integer part, so in 01 the number is 0 and the 1 is rejected as a
    // stray character after it.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    // Cleared by a decimal point or an exponent, so 1.0 and 1e2 are stored as doubles even though
    // their values are whole.
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
        integer = false;
        ++p_;
        if (p_ == end_) return failEnd();
        if (!isDigit(*p_)) return failChar("after decimal point in numeric literal");
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integer = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return failEnd();
        if (!isDigit(*p_)) return failChar("in exponent of numeric literal");
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    const std::string_view literal(start, static_cast<size_t>(p_ - start));

    if (integer) {
        // An integer has no negative zero; a double keeps the sign, and writeDouble gives "-0"
        // back.
        if (literal == "-0") {
            slot = -0.0;
            return true;
        }
        // The narrowest fit is tried first: 9223372036854775807 is stored signed,
        // 9223372036854775808 unsigned, and 18446744073709551616 falls through to double, as does
        // a negative number below the signed range.
        int64_t i = 0;
        if (std::from_chars(start, p_, i).ec == std::errc()) {
            slot = i;
            return true;
        }
        uint64_t u = 0;
        if (*start != '-' && std::from_chars(start, p_, u).ec == std::errc()) {
            slot = u;
            return true;
        }
    }
    double d = 0;
    const auto result = std::from_chars(start, p_, d, std::chars_format::general);
    // This code covers both too large and too small, and d is left unchanged, so the literal
    // itself has to tell which it was.
    if (result.ec == std::errc::result_out_of_range) {
        if (decimalMagnitude(literal) > 0) {
            if (!rangeError_) {
                constexpr size_t kShown = 40;
                std::string shown(literal.substr(0, kShown));
                if (literal.size() > kShown) shown += "...";
                rangeError_ = "number " + shown + " out of range";
            }
            // A zero holds the place so that the rest of the text is still checked for syntax;
            // read() turns rangeError_ into the result at the end.
            d = 0;
        } else {
            d = *start == '-' ? -0.0 : 0.0;  // underflow reads as zero
        }
    } else if (result.ec != std::errc() || result.ptr != p_) {
        return fail("number " + std::string(literal) + " not understood");  // not expected
    }
    slot = d;
    return true;
}

// ---------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------

// ASCII bytes the writer escapes: controls, '"', '\\', '<', '>', '&'.
struct EscapeTable {
    // Covers ASCII only, so writeString tests for c < 0x80 before it looks here.
    bool escape[128]{};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) escape[c] = true;
        escape[static_cast<int>('"')] = escape[static_cast<int>('\\')] = true;
        escape[static_cast<int>('<')] = escape[static_cast<int>('>')] = escape[static_cast<int>('&')] = true;
    }
};
constexpr EscapeTable kWriteEscape;

void writeString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const Byte*>(text.data());
    const auto* end = p + text.size();
    const Byte* run = p;
    // Copies the pending bytes from run up to p. It does not move run, so each caller sets run
    // past the byte or sequence it has just replaced.
    const auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    while (p != end) {
        const Byte c = *p;
        if (c < 0x80) {
            if (!kWriteEscape.escape[c]) {
                ++p;
                continue;
            }
            flush();
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(escape, sizeof escape);
                }
            }
            run = ++p;
            continue;
        }
        const size_t n = utf8SequenceLength(p, end);
        if (n == 0) {
            flush();
            out += "\\ufffd";
            run = ++p;
        } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, legal in JSON strings but line
            // terminators in older JavaScript string literals.
            flush();
            out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
            run = p += 3;
        } else {
            // Well-formed text just joins the pending run and is copied by a later flush.
            p += n;
        }
    }
    flush();
    out += '"';
}

template <class Integer>
void writeInteger(std::string& out, Integer value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room and its error code needs no test.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Shortest digits that read back as the same double, as a decimal (the rule of Go's
// strconv.FormatFloat(x, 'f' or 'e', -1, 64)): std::to_chars's fixed form is not that, since
// for large values it prints the exact integer (2^64 as 18446744073709551616, not
// 18446744073709552000), so the fixed form is laid out here from the scientific digits.
MaybeError writeDouble(std::string& out, double value) {
    // JSON has no spelling for NaN or the infinities, so they fail the whole write.
    if (std::isnan(value)) return Error{"unsupported value: NaN"};
    if (std::isinf(value)) return Error{value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"};
    char buffer[40];  // at most "-d.dddddddddddddddde-308"
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (result.ec != std::errc()) return Error{"cannot format number"};  // not expected
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    const size_t e = text.find('e');
    const double magnitude = std::fabs(value);
    // Zero is excluded by name, since it is below 1e-6 and would otherwise be written with an
    // exponent.
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out.append(text.substr(0, e + 2));  // mantissa, 'e', sign
        std::string_view exponent = text.substr(e + 2);
        // to_chars writes at least two exponent digits, so there is at most one zero to drop; e+21
        // stays as it is.
        if (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);  // e-07 -> e-7
        out.append(exponent);
        return std::nullopt;
    }
    // Fixed: the digits without the point, placed by the exponent (-6..20 here).
    std::string_view mantissa = text.substr(0, e);
    if (mantissa[0] == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    // A double needs at most 17 significant digits to read back the same, so 20 are enough.
    char digits[20];
    size_t count = 0;
    for (const char c : mantissa)
        if (c != '.') digits[count++] = c;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the comparison adds one to step over a
    // plus.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    // 0.0015 has digits 15 and point -2, giving "0." + "00" + "15". 1500 has digits 15 and point
    // 4, giving "15" + "00". 12.5 has digits 125 and point 2, giving "12" + "." + "5".
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits, count);
    } else if (static_cast<size_t>(point) >= count) {
        // A whole double is written without a point: 1.0 becomes 1, which the Reader would store
        // as an integer.
        out.append(digits, count);
        out.append(static_cast<size_t>(point) - count, '0');
    } else {
        out.append(digits, static_cast<size_t>(point));
        out += '.';
        out.append(digits + point, count - static_cast<size_t>(point));
    }
    return std::nullopt;
}

class Writer {
public:
    explicit Writer(bool indented) : indented_(indented) {}

    // Meant for one call per Writer: success moves out_ away, and an error leaves partial output
    // and open frames behind.
    Expected<std::string> write(const Json& root);

private:
    struct Frame {
        // Points into the caller's tree, which must not change while it is being written.
        const Json* node;
        Json::object_t::const_iterator member;  // objects
        size_t index = 0;                       // arrays
        bool first = true;
    };

    MaybeError writeValue(const Json& value);
    // One space per level, and nothing at all in the compact layout.
    void newLine(size_t depth) {
        if (!indented_) return;
        out_ += '\n';
        out_.append(depth, ' ');
    }

    bool indented_;
    std::string out_;
    std::vector<Frame> stack_;
};

// Writes a scalar or an empty container whole, or opens a non-empty container on stack_.
MaybeError Writer::writeValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out_ += "null"; break;
        case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: writeInteger(out_, value.get<Json::number_integer_t>()); break;
        case Json::value_t::number_unsigned: writeInteger(out_, value.get<Json::number_unsigned_t>()); break;
        case Json::value_t::number_float: return writeDouble(out_, value.get<Json::number_float_t>());
        case Json::value_t::string: writeString(out_, *value.get_ptr<const Json::string_t*>()); break;
        case Json::value_t::object:
        case Json::value_t::array: {
            // The same limit and the same order as in openContainer, so nesting that the Reader
            // accepts can also be written.
            if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth))
                return Error{"exceeded max depth of " + std::to_string(kMaxJsonDepth)};
            const bool isObject = value.is_object();
            // Empty containers are finished here and get no frame, so the indented layout keeps
            // them on one line as well.
            if (value.empty()) {
                out_ += isObject ? "{}" : "[]";
                break;
            }
            out_ += isObject ? '{' : '[';
            Frame frame{&value, {}, 0, true};
            if (isObject) frame.member = value.get_ptr<const Json::object_t*>()->begin();
            stack_.push_back(frame);
            break;
        }
        case Json::value_t::binary: return Error{"unsupported type: binary"};
        case Json::value_t::discarded: return Error{"unsupported value: discarded"};
    }
    return std::nullopt;
}

Expected<std::string> Writer::write(const Json& root) {
    out_.reserve(256);
    stack_.reserve(16);
    // A scalar or empty root is complete after this call, and the loop below does not run.
    if (auto error = writeValue(root)) return std::move(*error);
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        const Json* child = nullptr;
        if (frame.node->is_object()) {
            const auto& object = *frame.node->get_ptr<const Json::object_t*>();
            if (frame.member == object.end()) {
                stack_.pop_back();
                // The frame is popped first, so the closing bracket is indented like the line that
                // opened it: an indented [1] is "[", " 1", "]" on three lines.
                newLine(stack_.size());
                out_ += '}';
                continue;
            }
            if (!frame.first) out_ += ',';
            newLine(stack_.size());
            // Keys come out in the byte order of the map, not in the order they had in the text.
            writeString(out_, frame.member->first);
            out_ += indented_ ? ": " : ":";
            child = &frame.member->second;
            // Advanced before the value is written, because frame may no longer be valid
            // afterwards.
            ++frame.member;
        } else {
            const auto& array = *frame.node->get_ptr<const Json::array_t*>();
            if (frame.index == array.size()) {
                stack_.pop_back();
                newLine(stack_.size());
                out_ += ']';
                continue;
            }
            if (!frame.first) out_ += ',';
            newLine(stack_.size());
            child = &array[frame.index++];
        }
        frame.first = false;
        // frame may dangle from here: writeValue can grow stack_.
        if (auto error = writeValue(*child)) return std::move(*error);
    }
    return std::move(out_);
}

}  // namespace

// With topLevelMembers, the caller also gets the members of a top-level object in the order of the
// text, duplicates included, while the returned tree keeps the last value of each key.
Expected<Json> readJson(std::string_view text, JsonMembers* topLevelMembers) {
    return Reader(text, topLevelMembers).read();
}

Expected<std::string> writeJson(const Json& value, JsonLayout layout) {
    return Writer(layout == JsonLayout::Indented).write(value);
}

std::string_view jsonKindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return "string";
        // The three ways of storing a number share one name, so callers do not see which one
        // readNumber chose.
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::null: return "null";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "discarded";
    }
    return "null";
}

}  // namespace korvane
