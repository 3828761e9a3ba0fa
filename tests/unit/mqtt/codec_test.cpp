/*
 * Checks the MQTT codec against packets spelled out byte by byte, in both directions. Encoders are
 * compared with whole expected strings. For reading, PacketReader takes arbitrary pieces of a
 * stream and cuts them into raw packets, which the decode functions then turn into fields. The
 * reader must give the same packets whatever the piece size, report framing errors, and keep its
 * memory bounded when a packet is too large.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mqtt/codec.hpp"

using namespace korvane::mqtt;

namespace {

// Taking int lets values above 127 be listed without a narrowing error, and zero bytes stay in the
// string, where a plain C literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Feeds the stream one byte at a time, as the slowest network would deliver it.
std::vector<RawPacket> readAllBytewise(const std::string& stream) {
    PacketReader reader;
    std::vector<RawPacket> out;
    for (char c : stream) {
        reader.feed(std::string_view(&c, 1));
        // One feed may complete several packets or none, so the reader is drained until it returns
        // an empty optional.
        for (;;) {
            auto packet = reader.next();
            // EXPECT, because ASSERT cannot be used in a function that returns a value; the next
            // line therefore has to leave the loop on an error itself.
            EXPECT_TRUE(packet.ok()) << packet.error().message;
            if (!packet.ok() || !*packet) break;
            out.push_back(std::move(**packet));
        }
    }
    return out;
}

}  // namespace

TEST(MqttCodec, ConnectCarriesLevelNameFlagsAndCredentialsInOrder) {
    ConnectRequest request;
    request.user = "u";
    request.password = "p";
    // Flags 0xc2 are user name 0x80, password 0x40 and clean session 0x02. The 18 counts the bytes
    // after it: 2 + 4 name, 1 level, 1 flags, 2 keep-alive, 2 for the empty client id, 3 user, 3
    // password.
    EXPECT_EQ(encodeConnect(request),
              bytes({0x10, 18, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xc2, 0, 30, 0, 0, 0, 1, 'u', 0, 1, 'p'}));

    ConnectRequest level3;
    level3.level = kLevel31;
    level3.clientId = "id";
    EXPECT_EQ(encodeConnect(level3),
              bytes({0x10, 16, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 2, 'i', 'd'}));

    // A password without a user name is never sent.
    ConnectRequest passwordOnly;
    passwordOnly.password = "p";
    // Byte 9 holds the flags: 2 header bytes, 2 + 4 for the name and 1 for the level come first.
    // With just clean session left, the password bit is off.
    EXPECT_EQ(static_cast<uint8_t>(encodeConnect(passwordOnly)[9]), 0x02);
}

TEST(MqttCodec, PublishAndSubscribeLayout) {
    EXPECT_EQ(encodePublish("a/b", "xy"), bytes({0x30, 7, 0, 3, 'a', '/', 'b', 'x', 'y'}));
    // MQTT requires the low bits of SUBSCRIBE and PUBREL to be 0010, hence 0x82 here and 0x62
    // below.
    EXPECT_EQ(encodeSubscribe(0x0102, "t", 0), bytes({0x82, 6, 1, 2, 0, 1, 't', 0}));
    EXPECT_EQ(encodePingreq(), bytes({0xc0, 0}));
    EXPECT_EQ(encodeAck(PacketType::Pubrel, 7), bytes({0x62, 2, 0, 7}));
}

// The payloads sit on both sides of each step in length: 124 gives 127, the last one-byte value,
// and 125 gives 128, which needs two bytes. 16380 and 16381 do the same for two and three, and
// 2097149 is the first to need four.
TEST(MqttCodec, RemainingLengthUsesAllFourBytesAtTheLimits) {
    struct Case {
        size_t payload;
        std::string lengthBytes;
    };
    // Remaining length = 2 (topic length) + 1 (topic) + payload.
    for (const Case& c : {Case{124, bytes({127})}, Case{125, bytes({0x80, 1})}, Case{16'380, bytes({0xff, 0x7f})},
                          Case{16'381, bytes({0x80, 0x80, 1})}, Case{2'097'149, bytes({0x80, 0x80, 0x80, 1})}}) {
        const std::string packet = encodePublish("t", std::string(c.payload, 'x'));
        EXPECT_EQ(packet.substr(1, c.lengthBytes.size()), c.lengthBytes) << c.payload;
        // Cut after the header and the three topic bytes, the packet is incomplete: the reader
        // must wait for more, giving neither a packet nor an error.
        auto read = readAllBytewise(packet.substr(0, 1 + c.lengthBytes.size() + 3));
        EXPECT_TRUE(read.empty());
    }
}

TEST(MqttCodec, ReaderCutsAStreamIntoPacketsWhateverThePieces) {
    // What a broker sends: CONNACK, a large PUBLISH with QoS 1, SUBACK refusing, PINGRESP.
    const std::string big(300'000, 'z');
    std::string publishQos1 = bytes({0x32});
    const size_t remaining = 2 + 5 + 2 + big.size();
    // Seven bits per byte, lowest first, with the high bit set while more follow. 300009 becomes
    // 0xe9, 0xa7, 0x12.
    for (size_t n = remaining; n > 0; n /= 128) publishQos1.push_back(static_cast<char>((n % 128) | (n >= 128 ? 0x80 : 0)));
    publishQos1 += bytes({0, 5}) + "/k/ab" + bytes({0x12, 0x34}) + big;
    const std::string stream =
        bytes({0x20, 2, 1, 0}) + publishQos1 + bytes({0x90, 3, 0, 9, 0x80}) + bytes({0xd0, 0});

    auto packets = readAllBytewise(stream);
    ASSERT_EQ(packets.size(), 4u);
    auto connack = decodeConnack(packets[0]);
    ASSERT_TRUE(connack.ok());
    EXPECT_TRUE(connack->sessionPresent);
    auto publish = decodePublish(packets[1]);
    ASSERT_TRUE(publish.ok());
    EXPECT_EQ(publish->topic, "/k/ab");
    EXPECT_EQ(publish->qos, 1);
    EXPECT_EQ(publish->packetId, 0x1234);
    EXPECT_EQ(publish->payload, big);
    auto suback = decodeSuback(packets[2]);
    ASSERT_TRUE(suback.ok());
    EXPECT_EQ(suback->packetId, 9);
    // 0x80 is the broker's refusal of a subscription. Decoding still succeeds, so the caller has
    // to look at the return codes.
    EXPECT_EQ(suback->returnCodes, std::vector<uint8_t>{0x80});
    EXPECT_EQ(packets[3].type(), PacketType::Pingresp);
}

// A packet over the bound between two that fit, in pieces of every size: the big one is
// skipped as its bytes arrive, never held, and its neighbours come out whole.
TEST(MqttCodec, PacketAboveTheBoundIsReadThroughWithoutBeingKept) {
    constexpr size_t kBound = 64 * 1024;
    const std::string small = encodePublish("t", "before");
    const std::string big = encodePublish("t", std::string(100 * 1024, 'b'));  // 4 header bytes
    // 4 header bytes and 3 for the topic bring this packet to exactly the bound, which must still
    // be accepted.
    const std::string atBound = encodePublish("t", std::string(kBound - 4 - 3, 'e'));
    ASSERT_EQ(atBound.size(), kBound);
    const std::string stream = small + big + atBound + encodePublish("t", "after");
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16 * 1024}, stream.size()}) {
        SCOPED_TRACE(piece);
        PacketReader reader(kBound);
        std::vector<std::string> payloads;
        size_t mostBuffered = 0;
        PacketReader::Dropped dropped;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(std::string_view(stream).substr(at, piece));
            // Measured before the packets are taken out, when the buffer is at its fullest.
            mostBuffered = std::max(mostBuffered, reader.buffered());
            for (;;) {
                auto packet = reader.next();
                ASSERT_TRUE(packet.ok()) << packet.error().message;
                if (!*packet) break;
                payloads.push_back(decodePublish(std::move(**packet))->payload);
            }
            const auto taken = reader.takeDropped();
            dropped.count += taken.count;
            // Later pieces report no drop, and copying their lastBytes would overwrite the size of
            // the one that was dropped.
            if (taken.count) dropped.lastBytes = taken.lastBytes;
        }
        ASSERT_EQ(payloads.size(), 3u);
        EXPECT_EQ(payloads[0], "before");
        EXPECT_EQ(payloads[1].size(), atBound.size() - 7);
        EXPECT_EQ(payloads[2], "after");
        EXPECT_EQ(dropped.count, 1u);
        EXPECT_EQ(dropped.lastBytes, big.size());
        // Fed in one piece, the whole stream may be in the buffer at once, so the limit is checked
        // just for the smaller pieces.
        if (piece < kBound) {
            EXPECT_LT(mostBuffered, kBound + piece) << "the dropped packet must not be buffered";
        }
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(MqttCodec, MalformedStreamsAreErrorsNotCrashes) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"five length bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"packet a broker never sends", bytes({0x10, 0})},
        {"reserved type 0", bytes({0x00, 0})},
        {"CONNACK with flags", bytes({0x21, 2, 0, 0})},
        {"CONNACK of wrong length", bytes({0x20, 3, 0, 0, 0})},
        {"PINGRESP with a body", bytes({0xd0, 1, 0})},
        {"PUBREL without its flags", bytes({0x60, 2, 0, 1})},
    };
    for (const auto& [name, stream] : cases) {
        // A new reader for each case, so that an error in one stream cannot affect the next.
        PacketReader reader;
        reader.feed(stream);
        EXPECT_FALSE(reader.next().ok()) << name;
    }
    // Bodies that do not hold what their type needs.
    EXPECT_FALSE(decodePublish(RawPacket{0x30, bytes({0, 9, 'a'})}).ok());
    // 0x36 sets both QoS bits, a value MQTT forbids.
    EXPECT_FALSE(decodePublish(RawPacket{0x36, bytes({0, 1, 'a'})}).ok());      // QoS 3
    // QoS 1 needs a two-byte packet identifier after the topic, and one byte is left.
    EXPECT_FALSE(decodePublish(RawPacket{0x32, bytes({0, 1, 'a', 0})}).ok());   // no packet id
    EXPECT_FALSE(decodeSuback(RawPacket{0x90, bytes({0, 1})}).ok());             // no return code
    EXPECT_TRUE(decodePublish(RawPacket{0x30, bytes({0, 1, 'a'})}).ok());       // empty payload is fine
}

TEST(MqttCodec, RefusalTextsNameTheReason) {
    EXPECT_EQ(connackRefusalText(1), "connection refused: unacceptable protocol version");
    EXPECT_EQ(connackRefusalText(5), "connection refused: not authorized");
    // A code without a text of its own is reported by its number.
    EXPECT_EQ(connackRefusalText(77), "connection refused: return code 77");
}
