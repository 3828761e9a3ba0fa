// The command envelope and the nine payload records. Decoding never fails on a tree the reader
// made, and a payload decodes the same whether it is the tree itself or that tree written back
// to text and read again, as command handling does.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/envelope.hpp"

using namespace korvane;
using korvane::fuzz::require;

namespace {

// Objects as JSON text: 300 and 300.0 are one number to the writer, as to every operation.
std::string objectText(const std::optional<Json>& value) {
    if (!value) return "-";
    auto text = writeJson(*value);
    require(text.ok(), "a decoded object writes");
    return *text;
}

std::string recordText(const CmdBash& r) { return r.Cmd; }
std::string recordText(const CmdSystemd& r) { return r.Cmd + '\x1f' + r.Service; }
std::string recordText(const CmdDocker& r) {
    return r.Cmd + '\x1f' + r.Image + '\x1f' + r.Name + '\x1f' + objectText(r.Options);
}
std::string recordText(const CmdDeploy& r) {
    return r.AppName + '\x1f' + r.App + '\x1f' + r.Image + '\x1f' + r.FileUrl + '\x1f' + r.FileType;
}
std::string recordText(const CmdDelete& r) { return r.AppName; }
std::string recordText(const CmdAppStart& r) { return r.AppName; }
std::string recordText(const CmdAppStop& r) { return r.AppName; }
std::string recordText(const CmdPid& r) { return r.AppName; }
std::string recordText(const CmdJson& r) {
    return r.Cmd + '\x1f' + r.AppName + '\x1f' + r.FileName + '\x1f' + objectText(r.Parameter);
}

template <class Record>
void decodeBothWays(const Json& payload, const Json& reread) {
    Record direct, viaText;
    MaybeError first = decodePayload(payload, direct);
    MaybeError second = decodePayload(reread, viaText);
    require(first.has_value() == second.has_value(), "the payload's text decodes with the same outcome");
    require(recordText(direct) == recordText(viaText), "the payload's text decodes to the same record");
    if (first) require(first->message.starts_with("json: cannot unmarshal "), "decoding errors name the kinds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = decodeEnvelope(text);
    if (!envelope) {
        require(!envelope.error().message.empty(), "a refused envelope says why");
        return 0;
    }
    require(readJson(text).ok(), "only JSON text makes an envelope");
    // Step 1 of command handling: the payload written back, which cannot fail for a read tree.
    auto payloadText = writeJson(envelope->CmdInfo);
    require(payloadText.ok(), "the payload writes back");
    auto reread = readJson(*payloadText);
    require(reread.ok(), "the written payload reads", *payloadText);

    decodeBothWays<CmdBash>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdSystemd>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdDocker>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdDeploy>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdDelete>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdAppStart>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdAppStop>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdPid>(envelope->CmdInfo, *reread);
    decodeBothWays<CmdJson>(envelope->CmdInfo, *reread);
    return 0;
}
