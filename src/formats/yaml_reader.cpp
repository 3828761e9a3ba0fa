// The YAML reader (formats/yaml.hpp): yaml-cpp's parser events build the tree directly, without
// its node graph.
#include <istream>
#include <map>
#include <streambuf>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "formats/utf8.hpp"
#include "formats/yaml.hpp"
#include "formats/yaml_schema.hpp"

namespace korvane {

using yaml::kTooDeep;
using yaml::parseDouble;
using yaml::plainScalar;

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

struct TreeError {
    YAML::Mark mark;
    std::string message;
};

// yaml-cpp hands bytes that are not UTF-8 through. YAML text cannot carry them, so the writer
// could not write them back: as in JSON text, each reads as U+FFFD. Two keys that differ only
// there are then one key given twice, refused here rather than written into a file that would
// not read again.
std::string wellFormedUtf8(const std::string& text) {
    std::string out;
    size_t done = 0;  // the text before this is in out
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceLength(text, i);
        if (length != 0) {
            i += length;
            continue;
        }
        out.append(text, done, i - done).append(kReplacementCharacter);
        done = ++i;
    }
    if (done == 0) return text;
    return out.append(text, done, std::string::npos);
}

// A view of the text as an input stream, so the parser reads it without a copy.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
};

class TreeBuilder : public YAML::EventHandler {
public:
    TreeBuilder(size_t aliasBudget, size_t maxNodes) : aliasBudget_(aliasBudget), maxNodes_(maxNodes) {}

    std::optional<Json>& document() { return document_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        static const std::string kNullKey = "null";
        finish(mark, anchor, nullptr, &kNullKey, 1);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto found = anchors_.find(anchor);
        if (found == anchors_.end()) throw TreeError{mark, "unknown anchor or an alias inside its own node"};
        const Anchored& a = found->second;
        finish(mark, YAML::NullAnchor, a.value, a.scalarText ? &*a.scalarText : nullptr, a.nodes);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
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
        size_t nodesBefore;
        std::optional<std::string> key;  // in a mapping: the key whose value comes next
    };
    struct Anchored {
        Json value;
        std::optional<std::string> scalarText;
        size_t nodes;
    };

    static Json taggedScalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
        if (tag == "?") return plainScalar(value);
        if (tag.compare(0, kCoreTag.size(), kCoreTag) != 0) return value;  // quoted, or a tag of its own
        std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
        Json typed = plainScalar(value);
        const bool fits = (kind == "null" && typed.is_null()) || (kind == "bool" && typed.is_boolean()) ||
                          (kind == "int" && typed.is_number_integer()) || (kind == "float" && typed.is_number());
        if (kind == "float" && typed.is_number_integer()) return parseDouble(value);
        if (fits) return typed;
        if (kind == "null" || kind == "bool" || kind == "int" || kind == "float")
            throw TreeError{mark, "cannot read \"" + value + "\" as !!" + std::string(kind)};
        return value;
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, Json empty) {
        if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth))
            throw TreeError{mark, kTooDeep};
        stack_.push_back(Frame{std::move(empty), mark, anchor, nodes_, std::nullopt});
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        // The collection itself was not yet counted; its members were.
        size_t inner = nodes_ - frame.nodesBefore;
        nodes_ = frame.nodesBefore;
        finish(frame.mark, frame.anchor, std::move(frame.value), nullptr, inner + 1);
    }

    // A mapping key as text: a scalar as written, a collection as its compact JSON.
    static std::string keyText(const Json& value, const std::string* scalarText) {
        if (scalarText) return *scalarText;
        auto written = writeJson(value);
        return written ? *written : value.dump();
    }

    // A complete node: remembered under its anchor, then placed in its parent.
    void finish(const YAML::Mark& mark, YAML::anchor_t anchor, Json value, const std::string* scalarText,
                size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > maxNodes_) throw TreeError{mark, "more than " + std::to_string(maxNodes_) + " nodes"};
        if (nodes_ > aliasBudget_) throw TreeError{mark, "document expands too far through aliases"};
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
            std::string key = keyText(value, scalarText);
            if (parent.value.contains(key)) throw TreeError{mark, "mapping key \"" + key + "\" already defined"};
            parent.key = std::move(key);
        } else {
            parent.value.emplace(std::move(*parent.key), std::move(value));
            parent.key.reset();
        }
    }

    size_t aliasBudget_;
    size_t maxNodes_;
    size_t nodes_ = 0;
    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, Anchored> anchors_;
    std::optional<Json> document_;
};

Error yamlError(const YAML::Mark& mark, std::string_view message) {
    return yamlErrorAt(mark.line, mark.column, message);
}

}  // namespace

Expected<Json> readYaml(std::string_view text, size_t maxNodes) {
    // Aliases may repeat nodes, but a document of n bytes that grows past this is an attack.
    TreeBuilder builder(4 * text.size() + 65536, maxNodes);
    try {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        YAML::Parser parser(in);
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

Error yamlErrorAt(int line, int column, std::string_view message) {
    // Parsers count from 0; people count from 1.
    return Error{"yaml: line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": " +
                 std::string(message)};
}

}  // namespace korvane
