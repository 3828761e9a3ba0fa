// The JSON reader with its UTF-8 repair, and the writer. Raw bytes in a string read as an
// independent repair makes them; whatever the reader accepts holds only well-formed UTF-8, writes
// in both layouts, and reads back from either to the same tree; writing what was read back gives
// the same bytes again. The top-level members handed out for record decoding agree with the
// object read.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

using namespace korvane;
using korvane::fuzz::require;

namespace {

void checkMembers(const Json& value, const JsonMembers& members) {
    if (!value.is_object()) {
        require(members.empty(), "members are given for an object only");
        return;
    }
    require(value.empty() == members.empty(), "an object's members are all handed out");
    for (const auto& [key, member] : members) {
        auto found = value.find(key);
        require(found != value.end(), "every member's key is in the object");
    }
    // Where a key appears twice the later member wins.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        bool later = false;
        for (auto after = members.rbegin(); after != it; ++after) later = later || after->first == it->first;
        if (!later) require(value.at(it->first) == it->second, "the object keeps each key's last member");
    }
}

// The repair on its own: raw bytes inside quotes read as the bytes with one U+FFFD for each
// byte that is not part of well-formed UTF-8, as an independent repair makes them.
void checkRepairOf(std::string_view bytes) {
    for (char c : bytes)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return;
    auto value = readJson("\"" + std::string(bytes) + "\"");
    require(value.ok() && value->is_string(), "any other bytes in quotes are a string");
    require(*value->get_ptr<const Json::string_t*>() == fuzz::repairUtf8(bytes), "each bad byte reads as U+FFFD");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRepairOf(text);
    auto value = readJson(text);
    JsonMembers members;
    auto withMembers = readJson(text, &members);
    require(value.ok() == withMembers.ok(), "collecting members does not change acceptance");
    if (!value) {
        require(members.empty(), "a failed read hands out no members");
        require(!value.error().message.empty(), "a failed read says why");
        return 0;
    }
    require(*value == *withMembers, "collecting members does not change the tree");
    if (members.size() < 64) checkMembers(*withMembers, members);
    require(fuzz::allTextIsUtf8(*value), "the reader hands out well-formed UTF-8 only");

    auto compact = writeJson(*value);
    require(compact.ok(), "what was read writes", compact ? "" : compact.error().message);
    require(fuzz::isValidUtf8(*compact), "the writer writes well-formed UTF-8");
    for (char c : *compact) require(static_cast<unsigned char>(c) >= 0x20, "no raw control byte in JSON text");
    auto again = readJson(*compact);
    require(again.ok(), "what was written reads", *compact);
    require(*again == *value, "compact text reads back to the same tree", *compact);
    auto rewritten = writeJson(*again);
    require(rewritten.ok() && *rewritten == *compact, "writing is stable", *compact);

    auto indented = writeJson(*value, JsonLayout::Indented);
    require(indented.ok(), "what was read writes indented");
    require(indented->empty() || indented->back() != '\n', "no line feed after the last brace");
    auto fromIndented = readJson(*indented);
    require(fromIndented.ok() && *fromIndented == *value, "indented text reads back to the same tree", *indented);
    return 0;
}
