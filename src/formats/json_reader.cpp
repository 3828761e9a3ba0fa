// The JSON reader (formats/json.hpp): strict RFC 8259, iterative, with the error texts json.hpp lists.
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "common/text.hpp"
#include "formats/json.hpp"
#include "formats/utf8.hpp"

namespace korvane {

namespace {

using Byte = unsigned char;

// Expects a code point up to 0x10FFFF that is not a surrogate, which readEscape ensures before
// calling. The lead byte carries the top bits and the length, and later bytes carry six bits
// apiece: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0 9F 98 80. U+0000 is
// appended as a real zero byte, so out has to be handled by its length.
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

// A byte as error texts show it: 'x', '\'', '\n', '\x01', '\xff'.
std::string quoteChar(char ch) {
    // Taken as unsigned so that a byte such as 0xC3 compares above 0x7F and its high nibble is a
    // valid index into kHex, even where char is signed.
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
    // The quote and the backslash were handled above, so what is left of printable ASCII stands
    // for itself. Other bytes fall through to two hex digits: 0x7F gives '\x7f', and a multi-byte
    // character is shown by the byte at hand alone.
    if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// Bytes a string can hold as they are while reading: not '"', '\\', controls or non-ASCII.
struct PlainTable {
    bool plain[256]{};
    constexpr PlainTable() {
        // 0x7F counts as plain, since JSON forbids raw control characters only below 0x20. Entries
        // from 0x80 up stay false, which sends those bytes to the UTF-8 check in readString.
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kReadPlain;

// Iterative, so that the depth of the input never becomes the depth of the C++ stack: the
// containers being filled sit on a heap vector of at most kMaxJsonDepth entries.
class Reader {
public:
    // Keeps pointers into text without copying it, so the text must outlive the Reader. A Reader
    // serves one read(): the position, the value count and the errors are not reset.
    Reader(std::string_view text, JsonMembers* members, size_t maxValues)
        : p_(text.data()), end_(text.data() + text.size()), members_(members), maxValues_(maxValues) {}

    Expected<Json> read();

private:
    struct Frame {
        // Stays valid while the frame is on the stack: the parent container gets its next element
        // or member only after this one has been closed and popped, so no reallocation can move
        // the node in between.
        Json* node;
        bool isArray;
        bool collectMembers;  // the top-level object whose members go to members_
    };

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Keeps the first error and drops later ones. It returns false so that a helper can report and
    // give up in one return statement.
    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }
    bool failEnd() { return fail("unexpected end of JSON input"); }
    // Reads the byte at p_, so callers must have ruled out the end of the text first and must
    // leave p_ on the offending byte.
    bool failChar(std::string_view context) {
        return fail("invalid character " + quoteChar(*p_) + " " + std::string(context));
    }

    bool readString(std::string& out);
    bool readEscape(std::string& out);
    bool readHex4(uint32_t& value);
    bool readNumber(Json& slot);
    bool readLiteral(std::string_view word);
    bool openContainer(Json& slot, bool isArray, bool& pushed);
    void finishMembers(Json& object);

    const char* p_;
    const char* end_;
    JsonMembers* members_;
    size_t maxValues_;
    // Counts values as they are begun, a duplicate key's overwritten value included.
    size_t values_ = 0;
    std::vector<Frame> stack_;
    std::optional<std::string> error_;
    // A number out of range is reported only when the text has no syntax error, as a decoder
    // that checks the whole text first and converts after does.
    std::optional<std::string> rangeError_;
};

// A loop over three states: Value fills slot, Key reads a member name and picks the next slot, and
// AfterValue handles the comma, the closing bracket or the end of the text. A break out of the
// loop ends the reading, either with error_ set or with the top-level value complete. For [1,2]
// the states run Value, Value, AfterValue, Value, AfterValue, AfterValue.
Expected<Json> Reader::read() {
    if (members_) members_->clear();
    Json root;
    Json* slot = &root;  // where the next value goes
    stack_.reserve(16);

    enum class Next { Value, Key, AfterValue } next = Next::Value;
    for (;;) {
        if (next == Next::Value) {
            skipSpace();
            if (p_ == end_) {
                failEnd();
                break;
            }
            // Checked before the value is built, so the tree does not grow past the limit.
            // {"a":[1,2]} counts four: the object, the array and the two numbers.
            if (++values_ > maxValues_) {
                fail("json: more than " + std::to_string(maxValues_) + " values");
                break;
            }
            bool ok = true;
            switch (*p_) {
                case '{':
                case '[': {
                    const bool isArray = *p_ == '[';
                    bool pushed = false;
                    // The break inside this block leaves just the switch; the test of ok after the
                    // switch is what ends the loop.
                    if (!openContainer(*slot, isArray, pushed)) {
                        ok = false;
                        break;
                    }
                    if (pushed) {
                        // Not empty: go on inside it.
                        if (isArray) {
                            // The element is created as null first and filled on the next turn,
                            // where the state is still Value. That is why "[," fails as a missing
                            // value.
                            slot = &slot->get_ptr<Json::array_t*>()->emplace_back();
                            continue;
                        }
                        next = Next::Key;
                        continue;
                    }
                    break;  // empty, complete
                }
                case '"': {
                    // Read into a local string, so the slot is assigned once the whole string has
                    // proved valid.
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
                    if (*p_ == '-' || isAsciiDigit(*p_)) {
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
            // White space before the key was skipped by openContainer or after the comma. A '}'
            // straight after a comma fails the quote test above, so trailing commas in objects are
            // refused.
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
            // The reference is good for this branch because stack_ does not change within it.
            const Frame& frame = stack_.back();
            if (frame.collectMembers) {
                // Members of the collected top-level object go to the vector alone for now; its
                // own node stays empty until finishMembers runs at the closing brace. Growing the
                // vector may move earlier members, but those are complete and nothing points into
                // them any more.
                slot = &members_->emplace_back(std::move(key), Json()).second;
            } else {
                // A duplicate key finds its earlier slot, which the value overwrites.
                slot = &frame.node->get_ptr<Json::object_t*>()->try_emplace(std::move(key)).first->second;
            }
            // The new value replaces the old one whole, without merging: for a nested
            // {"a":{"p":1},"a":{"q":2}}, openContainer assigns a fresh object and the result is
            // {"q":2}.
            next = Next::Value;
        } else {  // AfterValue
            skipSpace();
            // An empty stack means that the top-level value is complete. Trailing white space has
            // been skipped, so a byte still left is an error, as in "1 2".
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
                    // After a comma a value must follow: in "[1,]" the Value state meets ']' and
                    // fails.
                    slot = &frame.node->get_ptr<Json::array_t*>()->emplace_back();
                    next = Next::Value;
                } else if (c == ']') {
                    ++p_;
                    // The state stays AfterValue, because the closed array is itself a finished
                    // value of its parent, or the top-level value if the stack is now empty.
                    stack_.pop_back();
                } else {
                    failChar("after array element");
                    break;
                }
            } else {
                if (c == ',') {
                    ++p_;
                    skipSpace();
                    next = Next::Key;
                } else if (c == '}') {
                    ++p_;
                    // Done while the frame's node is known and before the top-level object counts
                    // as complete; without it the returned object would be empty even though its
                    // members were read.
                    if (frame.collectMembers) finishMembers(*frame.node);
                    stack_.pop_back();
                } else {
                    failChar("after object key:value pair");
                    break;
                }
            }
        }
    }

    // A range error surfaces only if nothing else failed: "[1e400]" reports the number, while
    // "[1e400" reports the unexpected end.
    if (!error_ && rangeError_) error_ = std::move(rangeError_);
    if (error_) {
        // Cleared on failure so that the caller does not take a partly read member list for a
        // result.
        if (members_) members_->clear();
        return Error{std::move(*error_)};
    }
    return root;
}

// At '{' or '['. Makes slot that container. An empty one is read whole; otherwise it is
// pushed and p_ left after the bracket and its white space.
bool Reader::openContainer(Json& slot, bool isArray, bool& pushed) {
    // Tested before the push and for empty containers too: 512 nested arrays are accepted, and a
    // 513th bracket fails even when it would close at once.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth))
        return fail("exceeded max depth of " + std::to_string(kMaxJsonDepth));
    ++p_;
    slot = isArray ? Json::array() : Json::object();
    skipSpace();
    if (p_ == end_) return failEnd();
    if (*p_ == (isArray ? ']' : '}')) {
        ++p_;
        return true;
    }
    // Only the outermost object is collected, which the empty stack tells. An empty top-level
    // object returns above, leaving the member list empty as read() cleared it.
    const bool collect = !isArray && members_ != nullptr && stack_.empty();
    stack_.push_back(Frame{&slot, isArray, collect});
    pushed = true;
    return true;
}

// Copies a tree without recursion (nlohmann's copy constructor recurses once per level).
Json deepCopy(const Json& source) {
    Json result;
    std::vector<std::pair<const Json*, Json*>> work{{&source, &result}};
    while (!work.empty()) {
        // Copied out rather than referenced, because the pop and the later emplace_back calls
        // would invalidate a reference into work.
        const auto [from, to] = work.back();
        work.pop_back();
        if (from->is_object()) {
            *to = Json::object();
            auto& object = *to->get_ptr<Json::object_t*>();
            // Map nodes do not move when others are inserted, so the addresses of the placeholders
            // taken here stay good while the object fills up.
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
    for (auto it = members_->rbegin(); it != members_->rend(); ++it) {
        auto [pos, inserted] = map.try_emplace(it->first);
        if (inserted) pos->second = deepCopy(it->second);
    }
}

// Compares the rest of the word letter by letter, so "trux" gives "invalid character 'x' in
// literal true (expecting 'e')". It does not look past the word: in "truex" the x is refused by
// the AfterValue state.
bool Reader::readLiteral(std::string_view word) {
    ++p_;  // the first letter chose the word
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
        if (p_ == end_) return failEnd();
        if (*p_ != word[i]) {
            return failChar("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
        }
    }
    return true;
}

// Takes exactly four digits, most significant first, so 00e9 gives 0xE9. On success p_ is just
// past the fourth digit, and on a bad digit it stays there for failChar.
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
                out += kReplacementCharacter;
            } else if (cp >= 0xDC00 && cp < 0xE000) {
                // A low surrogate that arrives here had no high one before it, since a matching
                // pair is consumed together above.
                out += kReplacementCharacter;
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
            return failChar("in string literal");
        } else {
            const auto* at = reinterpret_cast<const Byte*>(p_);
            // Bounded by end_, so a sequence cut off by the end of the text is not read beyond it.
            const size_t n = utf8SequenceLength(at, reinterpret_cast<const Byte*>(end_));
            if (n == 0) {
                out += kReplacementCharacter;  // one per bad byte
                // Moves on by a single byte, so the one after it is judged afresh: FF FE gives two
                // replacement characters, and a valid character after a bad byte is kept.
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
    while (i < literal.size() && isAsciiDigit(literal[i])) ++integerDigits, ++i;
    const bool integerZero = literal[literal[0] == '-' ? 1 : 0] == '0';
    if (!integerZero) {
        magnitude = integerDigits - 1;
    } else if (i < literal.size() && literal[i] == '.') {
        ++i;
        int64_t zeros = 0;
        while (i < literal.size() && literal[i] == '0') ++zeros, ++i;
        // The first non-zero digit stands one place after the zeros that follow the point: 0.001
        // has two such zeros and magnitude -3.
        magnitude = -(zeros + 1);
    }
    while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
    if (i < literal.size()) {
        ++i;
        bool negative = false;
        // The grammar check in readNumber guarantees a sign or a digit after the 'e', so this
        // index is within the literal.
        if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
        int64_t exponent = 0;
        for (; i < literal.size(); ++i) {
            // Stops growing once it reaches 10^12, so it stays below 10^13 and cannot overflow
            // however many digits the exponent has.
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
        }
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
        if (!isAsciiDigit(*p_)) return failChar("in numeric literal");
    }
    if (*p_ == '0') {
        // Nothing more is taken after a leading zero: in "01" the number is 0, and the 1 is then
        // refused by the AfterValue state.
        ++p_;
    } else {
        while (p_ != end_ && isAsciiDigit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
        integer = false;
        ++p_;
        if (p_ == end_) return failEnd();
        if (!isAsciiDigit(*p_)) return failChar("after decimal point in numeric literal");
        while (p_ != end_ && isAsciiDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integer = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return failEnd();
        if (!isAsciiDigit(*p_)) return failChar("in exponent of numeric literal");
        while (p_ != end_ && isAsciiDigit(*p_)) ++p_;
    }
    const std::string_view literal(start, static_cast<size_t>(p_ - start));

    if (integer) {
        if (literal == "-0") {
            // Stored as a double because an int64 zero would lose the sign.
            slot = -0.0;
            return true;
        }
        int64_t i = 0;
        // The integer types are tried from narrow to wide: 9223372036854775807 fits int64,
        // 9223372036854775808 needs uint64, and 18446744073709551616 falls through to the double
        // below, as does a negative number under the int64 minimum.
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
    if (result.ec == std::errc::result_out_of_range) {
        // Literals out of range lie hundreds of powers of ten away from 1, so the sign of the
        // magnitude is enough to tell too large from too small.
        if (decimalMagnitude(literal) > 0) {
            // Remembers the first such number and goes on reading with 0 in its place, so that a
            // syntax error further on can still take precedence. The text shown is cut to 40
            // characters to keep the message short.
            if (!rangeError_) {
                constexpr size_t kShown = 40;
                std::string shown(literal.substr(0, kShown));
                if (literal.size() > kShown) shown += "...";
                rangeError_ = "number " + shown + " out of range";
            }
            d = 0;
        } else {
            // from_chars leaves d unchanged when out of range, so it is set here, with the sign
            // kept: -1e-400 reads as -0.0.
            d = *start == '-' ? -0.0 : 0.0;  // underflow reads as zero
        }
    } else if (result.ec != std::errc() || result.ptr != p_) {
        return fail("number " + std::string(literal) + " not understood");  // not expected
    }
    slot = d;
    return true;
}

}  // namespace

// Every call has a Reader of its own, so calls share no state. A given topLevelMembers is emptied
// first and stays empty when the value is not an object or the reading fails.
Expected<Json> readJson(std::string_view text, JsonMembers* topLevelMembers, size_t maxValues) {
    return Reader(text, topLevelMembers, maxValues).read();
}

// The three number types share one word, so error texts do not show how a number is stored. Values
// made by writtenJson are binary and are named so, not by the kind of the JSON text they hold.
std::string_view jsonKindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return "string";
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
