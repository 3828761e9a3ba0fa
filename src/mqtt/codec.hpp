// MQTT 3.1 / 3.1.1 packets as this client writes and reads them.
//
// Only what a subscriber that publishes at QoS 0 needs is encoded; every packet a broker may
// send is decoded, and anything else is reported as malformed, which costs the connection and
// never more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace korvane::mqtt {

enum class PacketType : uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

inline constexpr uint8_t kLevel311 = 4;
inline constexpr uint8_t kLevel31 = 3;
// The largest remaining length four length bytes can express (256 MiB - 1).
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

struct ConnectRequest {
    uint8_t level = kLevel311;
    std::string clientId;
    bool cleanSession = true;
    uint16_t keepAliveSeconds = 30;
    std::optional<std::string> user;      // sent only when present
    std::optional<std::string> password;  // sent only when present (and the user too)
};

std::string encodeConnect(const ConnectRequest& request);
// QoS 0, retain 0: no packet identifier.
std::string encodePublish(std::string_view topic, std::string_view payload);
std::string encodeSubscribe(uint16_t packetId, std::string_view filter, uint8_t qos);
std::string encodePingreq();
// PUBACK, PUBREC, PUBREL, PUBCOMP: a fixed header and the packet identifier.
std::string encodeAck(PacketType type, uint16_t packetId);

// One packet as it came off the wire: the first header byte and the variable part.
struct RawPacket {
    uint8_t header = 0;
    std::string body;

    PacketType type() const { return static_cast<PacketType>(header >> 4); }
    uint8_t flags() const { return header & 0x0f; }
};

// Cuts a byte stream into packets. Bytes may arrive in any pieces; a packet is handed out
// once whole. A packet a broker must never send, or a length that cannot be right, is an error.
// A packet larger than the bound is read through and dropped: its bytes are discarded as they
// arrive, never buffered, so the bound is what one packet can make the reader hold.
class PacketReader {
public:
    // maxPacketBytes counts the whole packet, fixed header included.
    explicit PacketReader(size_t maxPacketBytes = kMaxRemainingLength + 5) : maxPacketBytes_(maxPacketBytes) {}

    void feed(std::string_view bytes);
    // The next whole packet; nothing while more bytes are needed; an error once the stream
    // holds a fixed header that cannot be right (the connection is then unusable).
    Expected<std::optional<RawPacket>> next();
    // Bytes buffered but not yet handed out.
    size_t buffered() const { return buffer_.size() - start_; }

    // Packets dropped as larger than the bound since the last call, and the size of the last.
    struct Dropped {
        size_t count = 0;
        size_t lastBytes = 0;
    };
    Dropped takeDropped() { return std::exchange(dropped_, Dropped{}); }

private:
    MaybeError parseHeader();
    void dropPending();

    size_t maxPacketBytes_;
    std::string buffer_;
    size_t start_ = 0;
    struct Pending {
        uint8_t header;
        size_t headerBytes;
        uint32_t remaining;
    };
    std::optional<Pending> pending_;
    size_t skipping_ = 0;  // bytes of a dropped packet that have not arrived yet
    Dropped dropped_;
};

struct Connack {
    bool sessionPresent = false;
    uint8_t returnCode = 0;
};

struct Publish {
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    bool retain = false;
    uint16_t packetId = 0;  // QoS 1 and 2 only
};

struct Suback {
    uint16_t packetId = 0;
    std::vector<uint8_t> returnCodes;  // 0x80 is a refusal, not a malformed packet
};

Expected<Connack> decodeConnack(const RawPacket& packet);
Expected<Publish> decodePublish(RawPacket packet);
Expected<Suback> decodeSuback(const RawPacket& packet);
// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK.
Expected<uint16_t> decodePacketId(const RawPacket& packet);

// The text a refused CONNACK return code stands for.
std::string connackRefusalText(uint8_t returnCode);

}  // namespace korvane::mqtt
