// The JSON writer (formats/json.hpp): keys in byte order, its escapes, shortest doubles; iterative.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "formats/decimal.hpp"
#include "formats/json.hpp"
#include "formats/utf8.hpp"

namespace korvane {

// Object keys are std::string in a std::map: their order is char_traits<char>::compare, which
// compares as unsigned char, so "\xc3\xa9" sorts after "z" as byte order wants.
static_assert(std::char_traits<char>::lt('z', '\x80'), "std::string must compare keys as unsigned bytes");

namespace {

using Byte = unsigned char;

// The subtype that marks a binary value as writtenJson's text.
constexpr std::uint64_t kWrittenJsonSubtype = 0x4a53;  // "JS"

// ASCII bytes the writer escapes: controls, '"', '\\', '<', '>', '&'.
struct EscapeTable {
    // Covers ASCII alone, so a byte has to be known to lie below 0x80 before it indexes this
    // array.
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
    // Reads run and p by reference but moves neither, so whoever flushes must set run past the
    // bytes it replaced, or they would be copied as well.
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
                    // '<' is 0x3C, so the digits are 3 and c. Two fixed zeros suffice because c is
                    // below 0x80. The array has no terminator, hence the explicit size.
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(escape, sizeof escape);
                }
            }
            run = ++p;
            continue;
        }
        const size_t n = utf8SequenceLength(p, end);
        // Just one byte is skipped, so a sequence cut off after E2 82 gives two replacements, one
        // for each byte.
        if (n == 0) {
            flush();
            out += "\\ufffd";
            run = ++p;
        } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            // U+2028 and U+2029 are legal in JSON strings, but older JavaScript takes them as line
            // ends inside a literal. The length of 3 tested first guarantees that p[1] and p[2]
            // can be read.
            flush();
            out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
            run = p += 3;
        } else {
            p += n;
        }
    }
    flush();
    out += '"';
}

template <class Integer>
void writeInteger(std::string& out, Integer value) {
    // The longest 64-bit values take 20 characters (-9223372036854775808 and
    // 18446744073709551615), so to_chars cannot run out of room and its error code needs no test.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

MaybeError writeDouble(std::string& out, double value) {
    // JSON has no literal for NaN or the infinities, so one such value anywhere fails the whole
    // write.
    if (std::isnan(value)) return Error{"unsupported value: NaN"};
    if (std::isinf(value)) return Error{value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"};
    appendShortestDecimal(out, value, kJsonNumberLayout);
    return std::nullopt;
}

// Walks the tree with an explicit stack of open containers, so deep nesting costs heap rather than
// call stack. An instance serves one write, which moves its text out at the end.
class Writer {
public:
    explicit Writer(bool indented) : indented_(indented) {}

    Expected<std::string> write(const Json& root);

private:
    struct Frame {
        // Points into the caller's tree, which must stay unchanged until the write ends.
        const Json* node;
        Json::object_t::const_iterator member;  // objects
        size_t index = 0;                       // arrays
        bool first = true;
    };

    MaybeError writeValue(const Json& value);
    // depth is the number of containers still open, at one blank each. A closing bracket is
    // written after its frame is popped and so lines up with the line that opened it.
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
            // Tested before the empty case, so an empty container counts as a level too.
            if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth))
                return Error{"exceeded max depth of " + std::to_string(kMaxJsonDepth)};
            const bool isObject = value.is_object();
            // Kept off the stack, so an empty container stays on one line as {} or [] in the
            // indented layout as well.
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
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            if (!bytes.has_subtype() || bytes.subtype() != kWrittenJsonSubtype) return Error{"unsupported type: binary"};
            // This text is already JSON and goes out byte for byte; the indented layout does not
            // reformat it.
            out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            break;
        }
        case Json::value_t::discarded: return Error{"unsupported value: discarded"};
    }
    return std::nullopt;
}

// Each pass either closes the top container or writes one child of it. For {"a":[1]} the passes
// write "a":[ then 1 then ] then }, after writeValue has opened the root. A scalar root leaves the
// stack empty and skips the loop.
Expected<std::string> Writer::write(const Json& root) {
    out_.reserve(256);
    stack_.reserve(16);
    if (auto error = writeValue(root)) return std::move(*error);
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        const Json* child = nullptr;
        if (frame.node->is_object()) {
            const auto& object = *frame.node->get_ptr<const Json::object_t*>();
            if (frame.member == object.end()) {
                stack_.pop_back();
                newLine(stack_.size());
                out_ += '}';
                continue;
            }
            if (!frame.first) out_ += ',';
            newLine(stack_.size());
            writeString(out_, frame.member->first);
            out_ += indented_ ? ": " : ":";
            child = &frame.member->second;
            // Advanced before the child is written, so that once a nested child has been closed
            // this frame resumes at the next member.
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
    // A member is not moved implicitly on return; without std::move the whole text would be
    // copied.
    return std::move(out_);
}

}  // namespace

// Copies the text into the value, so the view need not outlive the call. The subtype is what lets
// writeValue tell it from other binary values, which it refuses.
Json writtenJson(std::string_view compactText) {
    const auto* bytes = reinterpret_cast<const Byte*>(compactText.data());
    return Json::binary(Json::binary_t::container_type(bytes, bytes + compactText.size()), kWrittenJsonSubtype);
}

Expected<std::string> writeJson(const Json& value, JsonLayout layout) {
    return Writer(layout == JsonLayout::Indented).write(value);
}

}  // namespace korvane
