// MQTT packets read from bytes at odd addresses: on ARMv7 a multi-byte load from an unaligned
// address may fault or be split, so every field must be read byte by byte. Under qemu-arm, and
// under the undefined-behaviour sanitizer's alignment check on amd64, a cast load would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "mqtt/codec.hpp"

namespace korvane::mqtt {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A QoS 1 PUBLISH as a broker sends it: topic, packet identifier, payload.
std::string publishQos1(const std::string& topic, uint16_t id, const std::string& payload) {
    std::string body;
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xff);
    body += topic;
    body += static_cast<char>(id >> 8);
    body += static_cast<char>(id & 0xff);
    body += payload;
    std::string out(1, static_cast<char>(0x32));
    for (size_t length = body.size();;) {
        auto digit = static_cast<char>(length % 128);
        length /= 128;
        out += static_cast<char>(length > 0 ? (digit | 0x80) : digit);
        if (length == 0) break;
    }
    return out + body;
}

}  // namespace

TEST(MqttCodec32Bit, PacketsAtOddAddressesAndOffsetsDecode) {
    // A SUBACK of five bytes first: every packet after it starts at an odd offset of the
    // stream, and the stream itself starts at an odd address.
    const std::string big(20000, 'p');  // three length bytes
    const std::string stream = bytes({0x90, 3, 0x12, 0x35, 0x00}) + publishQos1("/korvane/a", 0x0102, "{\"x\":1}") +
                               publishQos1("t", 0xfffe, big) + bytes({0x62, 2, 0x80, 0x01});
    for (size_t shift : {1u, 3u}) {
        SCOPED_TRACE(shift);
        std::vector<char> storage(stream.size() + shift);
        std::copy(stream.begin(), stream.end(), storage.begin() + static_cast<std::ptrdiff_t>(shift));
        PacketReader reader;
        reader.feed(std::string_view(storage.data() + shift, stream.size()));
        std::vector<RawPacket> packets;
        for (;;) {
            auto packet = reader.next();
            ASSERT_TRUE(packet.ok()) << packet.error().message;
            if (!*packet) break;
            packets.push_back(std::move(**packet));
        }
        ASSERT_EQ(packets.size(), 4u);
        auto suback = decodeSuback(packets[0]);
        ASSERT_TRUE(suback.ok());
        EXPECT_EQ(suback->packetId, 0x1235);
        auto first = decodePublish(packets[1]);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first->topic, "/korvane/a");
        EXPECT_EQ(first->packetId, 0x0102);
        EXPECT_EQ(first->payload, "{\"x\":1}");
        auto second = decodePublish(packets[2]);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(second->packetId, 0xfffe);
        EXPECT_EQ(second->payload, big);
        auto pubrel = decodePacketId(packets[3]);
        ASSERT_TRUE(pubrel.ok());
        EXPECT_EQ(*pubrel, 0x8001);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

}  // namespace korvane::mqtt
