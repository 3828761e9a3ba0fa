// The MQTT packet reader and decoders, on what a broker (or anything posing as one) sends. The
// packets cut from a stream do not depend on how the stream was split into reads; every packet
// handed out decodes or is refused without harm; a PUBLISH and the acknowledgements the client
// writes decode back to what was encoded.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mqtt/codec.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using korvane::fuzz::require;

namespace {

// An error does not discard the packets taken before it, so two cuts of a damaged stream can still
// be compared up to the point of failure.
struct Cut {
    std::vector<RawPacket> packets;
    std::optional<std::string> error;
};

// Feeds the stream in pieces of the given sizes (cycled), taking packets out after each piece.
Cut cutStream(std::string_view stream, const std::vector<size_t>& pieces) {
    PacketReader reader;
    Cut cut;
    size_t at = 0, piece = 0;
    while (at < stream.size() && !cut.error) {
        // pieces is indexed modulo its size, so it must not be empty, and its sizes must be at
        // least 1: a list of zeros would never move at forward.
        size_t n = std::min(stream.size() - at, pieces[piece++ % pieces.size()]);
        reader.feed(stream.substr(at, n));
        at += n;
        // next() ends in one of three ways: an error, which also stops the outer loop and leaves
        // the rest of the stream unfed; an empty optional, which calls for more bytes; or a
        // packet. One piece may complete several packets, hence the loop.
        for (;;) {
            auto next = reader.next();
            if (!next) {
                cut.error = next.error().message;
                break;
            }
            if (!*next) break;
            cut.packets.push_back(std::move(**next));
        }
    }
    return cut;
}

// For errors only their presence is compared, not their text.
bool samePackets(const Cut& a, const Cut& b) {
    if (a.error.has_value() != b.error.has_value() || a.packets.size() != b.packets.size()) return false;
    for (size_t i = 0; i < a.packets.size(); ++i)
        if (a.packets[i].header != b.packets[i].header || a.packets[i].body != b.packets[i].body) return false;
    return true;
}

void decode(const RawPacket& packet) {
    switch (packet.type()) {
        case PacketType::Connack:
            if (auto connack = decodeConnack(packet)) (void)connackRefusalText(connack->returnCode);
            break;
        case PacketType::Publish:
            if (auto publish = decodePublish(packet)) {
                require(publish->qos < 3, "a decoded PUBLISH has a QoS of 0, 1 or 2");
                require(publish->topic.size() + publish->payload.size() <= packet.body.size(),
                        "a PUBLISH holds no more than its packet");
            }
            break;
        case PacketType::Suback:
            // A SUBACK body is a two-byte packet identifier followed by the return codes, so a
            // body of 5 bytes must give 3 codes.
            if (auto suback = decodeSuback(packet))
                require(suback->returnCodes.size() + 2 == packet.body.size(), "one return code per byte");
            break;
        default:
            (void)decodePacketId(packet);
    }
}

void encodedPublishDecodes(std::string_view bytes) {
    // The modulus is the size plus one, so that the topic or the payload can come out empty. With
    // 4 bytes, a first byte of 2 gives 2 % 5 = 2, two bytes for each part; a first byte of 5 gives
    // 0, an empty topic.
    const size_t split = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
    const std::string_view topic = bytes.substr(0, split), payload = bytes.substr(split);
    PacketReader reader;
    reader.feed(encodePublish(topic, payload));
    auto packet = reader.next();
    require(packet.ok() && packet->has_value(), "an encoded PUBLISH is one whole packet");
    require(reader.buffered() == 0, "nothing is left after it");
    auto publish = decodePublish(std::move(**packet));
    require(publish.ok() && publish->topic == topic && publish->payload == payload && publish->qos == 0 &&
                !publish->retain,
            "an encoded PUBLISH decodes to its topic and payload");

    // The identifier is taken high byte first: 0x12 0x34 gives 0x1234. Inputs under two bytes use
    // 0, which must survive the round trip as well.
    const uint16_t id = bytes.size() >= 2 ? static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                                  static_cast<unsigned char>(bytes[1]))
                                          : 0;
    for (PacketType type : {PacketType::Puback, PacketType::Pubrec, PacketType::Pubrel, PacketType::Pubcomp}) {
        PacketReader acks;
        acks.feed(encodeAck(type, id));
        auto ack = acks.next();
        require(ack.ok() && ack->has_value() && (*ack)->type() == type, "an encoded acknowledgement is read");
        auto decodedId = decodePacketId(**ack);
        require(decodedId.ok() && *decodedId == id, "an acknowledgement keeps its packet identifier");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks how the rest is split into reads.
    const size_t splitSeed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A piece longer than the stream is clamped by cutStream, so everything arrives in one read.
    const Cut whole = cutStream(stream, {stream.size() + 1});
    const Cut bytewise = cutStream(stream, {1});
    // Adding 1 keeps the sizes above zero. A seed of 100 gives 100 % 7 + 1 = 3 and 100 / 7 % 13 +
    // 1 = 2, so the reads cycle through 3, 2 and 2 bytes.
    const Cut uneven = cutStream(stream, {splitSeed % 7 + 1, splitSeed / 7 % 13 + 1, 2});
    require(samePackets(whole, bytewise), "byte-by-byte reads cut the same packets");
    require(samePackets(whole, uneven), "uneven reads cut the same packets");
    for (const RawPacket& packet : whole.packets) decode(packet);
    encodedPublishDecodes(stream.substr(0, 65535));
    return 0;
}
