/*
 * Writes MQTT packets to byte strings and reads them back from a stream that arrives in arbitrary
 * pieces. Encoders put together the variable part and prefix it with the header byte and its
 * length. On the way in, PacketReader::feed() stores bytes and next() cuts out one RawPacket at a
 * time, which the decode functions then interpret. After each feed, next() has to be called until
 * it returns nothing, because one piece may complete several packets. An error from next() ends
 * the use of that reader.
 */
#include "mqtt/codec.hpp"

#include <algorithm>

namespace korvane::mqtt {

namespace {

// Most significant byte first, as MQTT requires: 1883 (0x075b) goes out as 07 5b.
void putUint16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

// The length prefix has 16 bits, so text may hold at most 65535 bytes.
void putString(std::string& out, std::string_view text) {
    putUint16(out, static_cast<uint16_t>(text.size()));
    out.append(text);
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: 321 = 2 * 128 +
// 65 becomes c1 02. The do-while makes a length of zero still write its one byte.
void putRemainingLength(std::string& out, size_t length) {
    do {
        auto digit = static_cast<uint8_t>(length % 128);
        length /= 128;
        if (length > 0) digit |= 0x80;
        out.push_back(static_cast<char>(digit));
    } while (length > 0);
}

std::string packet(uint8_t header, const std::string& body) {
    std::string out;
    // Five is the largest fixed header: the first byte and up to four length bytes.
    out.reserve(body.size() + 5);
    out.push_back(static_cast<char>(header));
    putRemainingLength(out, body.size());
    out += body;
    return out;
}

uint8_t firstByte(PacketType type, uint8_t flags = 0) {
    // The shift binds tighter than the bitwise or, so SUBSCRIBE (8) with flags 2 gives 0x82.
    return static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | flags);
}

// Reads the variable part of an incoming packet front to back.
class BodyCursor {
public:
    // The cursor only views the body, which must outlive it and the views string() returns. pos_
    // never passes the end, so the subtractions below cannot wrap.
    explicit BodyCursor(std::string_view body) : body_(body) {}
    std::optional<uint16_t> uint16() {
        if (body_.size() - pos_ < 2) return std::nullopt;
        auto hi = static_cast<uint8_t>(body_[pos_]);
        auto lo = static_cast<uint8_t>(body_[pos_ + 1]);
        pos_ += 2;
        return static_cast<uint16_t>(hi << 8 | lo);
    }
    std::optional<std::string_view> string() {
        auto length = uint16();
        if (!length || body_.size() - pos_ < *length) return std::nullopt;
        auto text = body_.substr(pos_, *length);
        pos_ += *length;
        return text;
    }
    size_t offset() const { return pos_; }
    std::string_view rest() const { return body_.substr(pos_); }

private:
    std::string_view body_;
    size_t pos_ = 0;
};

// Which packets a broker may send a client, with their fixed-header flags and, where the
// protocol fixes it, the exact remaining length.
struct IncomingRule {
    // When false, the other two fields are not looked at.
    bool allowed;
    int flags;       // -1: any (PUBLISH, checked on its own)
    int exactLength; // -1: variable
};

IncomingRule incomingRule(uint8_t type) {
    switch (static_cast<PacketType>(type)) {
        case PacketType::Connack: return {true, 0, 2};
        case PacketType::Publish: return {true, -1, -1};
        case PacketType::Puback:
        case PacketType::Pubrec:
        case PacketType::Pubcomp:
        case PacketType::Unsuback: return {true, 0, 2};
        case PacketType::Pubrel: return {true, 2, 2};
        case PacketType::Suback: return {true, 0, -1};
        case PacketType::Pingresp: return {true, 0, 0};
        // Takes in the packets only a client sends, such as CONNECT and SUBSCRIBE, and the values
        // 0 and 15 that PacketType does not name.
        default: return {false, 0, 0};
    }
}

}  // namespace

std::string encodeConnect(const ConnectRequest& request) {
    std::string body;
    // Protocol name and level belong together: 3.1 calls itself "MQIsdp", 3.1.1 "MQTT".
    putString(body, request.level == kLevel31 ? "MQIsdp" : "MQTT");
    body.push_back(static_cast<char>(request.level));
    // The flags announce which fields follow, so their conditions must match those of the
    // putString calls below. A clean session with user and password gives 0x02 | 0x80 | 0x40 =
    // 0xc2.
    uint8_t flags = request.cleanSession ? 0x02 : 0x00;
    if (request.user) flags |= 0x80;
    if (request.user && request.password) flags |= 0x40;
    body.push_back(static_cast<char>(flags));
    putUint16(body, request.keepAliveSeconds);
    putString(body, request.clientId);
    if (request.user) putString(body, *request.user);
    if (request.user && request.password) putString(body, *request.password);
    return packet(firstByte(PacketType::Connect), body);
}

std::string encodePublish(std::string_view topic, std::string_view payload) {
    std::string out;
    // The 2 is the topic's length prefix; the payload has none and runs to the end of the packet.
    // Topic "a/b" with a payload of 5 bytes makes 2 + 3 + 5 = 10.
    const size_t remaining = 2 + topic.size() + payload.size();
    out.reserve(remaining + 5);
    out.push_back(static_cast<char>(firstByte(PacketType::Publish)));
    putRemainingLength(out, remaining);
    putString(out, topic);
    out.append(payload);
    return out;
}

std::string encodeSubscribe(uint16_t packetId, std::string_view filter, uint8_t qos) {
    std::string body;
    putUint16(body, packetId);
    putString(body, filter);
    body.push_back(static_cast<char>(qos));
    // SUBSCRIBE carries the reserved flags 0010.
    return packet(firstByte(PacketType::Subscribe, 0x02), body);
}

std::string encodePingreq() { return packet(firstByte(PacketType::Pingreq), {}); }

std::string encodeAck(PacketType type, uint16_t packetId) {
    std::string body;
    putUint16(body, packetId);
    // PUBREL is the one acknowledgement with reserved flags 0010, so it starts with 0x62, while
    // PUBACK starts with 0x40.
    return packet(firstByte(type, type == PacketType::Pubrel ? 0x02 : 0x00), body);
}

void PacketReader::feed(std::string_view bytes) {
    // The front of the new bytes may still belong to a dropped packet and must go before anything
    // is buffered, or next() would read its middle as a header.
    const size_t skipped = std::min(skipping_, bytes.size());
    skipping_ -= skipped;
    bytes.remove_prefix(skipped);
    if (bytes.empty()) return;
    // Consumed bytes are removed only once they make up about half the buffer, so an erase moves
    // little more than was consumed. A pending packet survives the move because Pending holds
    // lengths, not positions.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// Consumes nothing. Success with pending_ still empty means the header is incomplete, and the next
// call starts over from its first byte.
MaybeError PacketReader::parseHeader() {
    const size_t available = buffer_.size() - start_;
    if (available < 2) return std::nullopt;
    const auto header = static_cast<uint8_t>(buffer_[start_]);
    uint32_t remaining = 0;
    size_t i = 1;
    for (uint32_t multiplier = 1;; multiplier *= 128, ++i) {
        // Tested before asking for more bytes, so a fourth length byte with its top bit set fails
        // at once instead of waiting for a fifth.
        if (i > 4) return Error{"malformed packet: remaining length longer than four bytes"};
        if (i >= available) return std::nullopt;
        const auto digit = static_cast<uint8_t>(buffer_[start_ + i]);
        // The reverse of putRemainingLength: c1 02 gives 65 + 2 * 128 = 321. Four bytes reach
        // 268435455 at most, which fits 32 bits.
        remaining += (digit & 0x7fu) * multiplier;
        if ((digit & 0x80) == 0) break;
    }
    const auto type = static_cast<uint8_t>(header >> 4);
    const IncomingRule rule = incomingRule(type);
    if (!rule.allowed) return Error{"malformed packet: unexpected packet type " + std::to_string(type)};
    if (rule.flags >= 0 && (header & 0x0f) != rule.flags)
        return Error{"malformed packet: bad flags for packet type " + std::to_string(type)};
    if (rule.exactLength >= 0 && remaining != static_cast<uint32_t>(rule.exactLength))
        return Error{"malformed packet: bad length for packet type " + std::to_string(type)};
    // i is the index of the last length byte, so the fixed header takes i + 1 bytes.
    pending_ = Pending{header, i + 1, remaining};
    return std::nullopt;
}

// Discards what has arrived of the pending packet and skips the rest as it comes.
void PacketReader::dropPending() {
    const size_t total = pending_->headerBytes + pending_->remaining;
    const size_t here = std::min(total, buffered());
    start_ += here;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    // With 300 bytes of a 1000-byte packet buffered, those 300 go now and feed() discards the next
    // 700. A nonzero value implies an empty buffer.
    skipping_ = total - here;
    ++dropped_.count;
    dropped_.lastBytes = total;
    pending_.reset();
}

Expected<std::optional<RawPacket>> PacketReader::next() {
    // Loops because another packet may already be buffered behind a dropped one.
    for (;;) {
        if (skipping_ > 0) return std::optional<RawPacket>{};
        if (!pending_) {
            // The bad header stays in the buffer, so further calls return the same error.
            if (auto err = parseHeader()) return *err;
            if (!pending_) return std::optional<RawPacket>{};
        }
        if (pending_->headerBytes + pending_->remaining <= maxPacketBytes_) break;
        dropPending();
    }
    // pending_ is kept, so the next call goes on waiting for the body without parsing the header
    // again.
    if (buffered() < pending_->headerBytes + pending_->remaining) return std::optional<RawPacket>{};
    RawPacket out;
    out.header = pending_->header;
    out.body.assign(buffer_, start_ + pending_->headerBytes, pending_->remaining);
    start_ += pending_->headerBytes + pending_->remaining;
    pending_.reset();
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return std::optional<RawPacket>{std::move(out)};
}

Expected<Connack> decodeConnack(const RawPacket& packet) {
    if (packet.type() != PacketType::Connack || packet.body.size() != 2) return Error{"malformed CONNACK"};
    // A nonzero return code is not an error here; the caller decides and can get its text from
    // connackRefusalText.
    return Connack{(packet.body[0] & 0x01) != 0, static_cast<uint8_t>(packet.body[1])};
}

Expected<Publish> decodePublish(RawPacket packet) {
    Publish out;
    // Bits 1 and 2 hold the QoS and bit 0 the retain flag: header 0x33 means QoS 1, retained. The
    // duplicate flag in bit 3 is not passed on.
    out.qos = static_cast<uint8_t>((packet.flags() >> 1) & 0x03);
    out.retain = (packet.flags() & 0x01) != 0;
    if (out.qos == 3) return Error{"malformed PUBLISH: QoS 3"};
    BodyCursor cursor(packet.body);
    auto topic = cursor.string();
    if (!topic) return Error{"malformed PUBLISH: topic"};
    out.topic = std::string(*topic);
    // A QoS 0 packet has no identifier; reading one would swallow the first two payload bytes.
    if (out.qos > 0) {
        auto id = cursor.uint16();
        if (!id) return Error{"malformed PUBLISH: packet identifier"};
        out.packetId = *id;
    }
    // Whatever is left is the payload; an empty one is valid.
    out.payload = packet.body.substr(cursor.offset());
    return out;
}

Expected<Suback> decodeSuback(const RawPacket& packet) {
    BodyCursor cursor(packet.body);
    auto id = cursor.uint16();
    // At least one return code must follow the identifier.
    if (packet.type() != PacketType::Suback || !id || cursor.rest().empty()) return Error{"malformed SUBACK"};
    Suback out;
    out.packetId = *id;
    for (char code : cursor.rest()) out.returnCodes.push_back(static_cast<uint8_t>(code));
    return out;
}

// Reads only the first two bytes; for packets from PacketReader the fixed length of 2 has already
// been enforced.
Expected<uint16_t> decodePacketId(const RawPacket& packet) {
    BodyCursor cursor(packet.body);
    auto id = cursor.uint16();
    if (!id) return Error{"malformed packet: packet identifier"};
    return *id;
}

std::string connackRefusalText(uint8_t returnCode) {
    switch (returnCode) {
        case 1: return "connection refused: unacceptable protocol version";
        case 2: return "connection refused: identifier rejected";
        case 3: return "connection refused: server unavailable";
        case 4: return "connection refused: bad user name or password";
        case 5: return "connection refused: not authorized";
        // Also reached by 0, which means accepted, so callers should ask only about nonzero codes.
        default: return "connection refused: return code " + std::to_string(returnCode);
    }
}

}  // namespace korvane::mqtt
