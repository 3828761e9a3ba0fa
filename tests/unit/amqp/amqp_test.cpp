// The AMQP consumer against a scripted broker on loopback: the cases a real broker will not
// produce on demand (tune values, missing PLAIN, a stalled handshake, silence), and the
// consumer thread's frames. The real broker runs in the black-box tests.
#include <algorithm>
#include <amqp.h>
#include <amqp_framing.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "amqp/connection.hpp"
#include "amqp/delivery.hpp"
#include "amqp/handshake.hpp"
#include "common/text.hpp"
#include "runtime/log.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using amqp::Clock;

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(AmqpFinishLine, MapFormOfDeliveryBodies) {
    // The bodies are raw strings, so \n in one is a JSON escape of two characters, while \n in the
    // expected line is a real newline.
    struct Case {
        const char* body;
        const char* line;
    };
    // The rules the cases pin: keys come out sorted by byte value ('B' 0x42, '_' 0x5F, 'a' 0x61,
    // then the UTF-8 lead byte of é), a repeated key keeps its last value, a null body counts as
    // an empty object, and nested objects and lists follow the same form. Numbers are reformatted,
    // so 1e21 becomes 1e+21.
    const Case cases[] = {
        {R"({"b":{"c":"y"},"a":"x"})", "map[a:x b:map[c:y]]"},
        {"null", "map[]"},
        {" {} ", "map[]"},
        {R"({"n":1.5,"i":3,"t":true,"f":false,"z":null,"l":[1,"a b",{"k":"v"},[]],"e":1e21,"s":1e-7})",
         "map[e:1e+21 f:false i:3 l:[1 a b map[k:v] []] n:1.5 s:1e-7 t:true z:null]"},
        {R"({"a":"1","B":"2","_":"3","é":"4"})", "map[B:2 _:3 a:1 é:4]"},  // byte order of the keys
        {R"({"t":"line\nnext <&>"})", "map[t:line\nnext <&>]"},           // texts unchanged
        {R"({"k":1,"k":2})", "map[k:2]"},
    };
    for (const auto& c : cases) {
        auto line = amqp::describeDelivery(c.body);
        // A fatal check, because the next line dereferences the result.
        ASSERT_TRUE(line.ok()) << c.body << ": " << line.error().message;
        EXPECT_EQ(*line, c.line) << c.body;
    }
}

TEST(AmqpFinishLine, BodiesThatAreNoObjectAreReaderErrors) {
    struct Case {
        const char* body;
        const char* error;
    };
    // An empty body is an error here, although the body "null" gives an empty map. For "nope" the
    // 'n' starts the literal null, so the reader complains at the second character, where it wants
    // 'u'.
    const Case cases[] = {
        {"[1,2]", "json: cannot unmarshal array into value of type object"},
        {"\"text\"", "json: cannot unmarshal string into value of type object"},
        {"42", "json: cannot unmarshal number into value of type object"},
        {"", "unexpected end of JSON input"},
        {"nope", "invalid character 'o' in literal null (expecting 'u')"},
    };
    for (const auto& c : cases) {
        auto line = amqp::describeDelivery(c.body);
        ASSERT_FALSE(line.ok()) << c.body;
        EXPECT_EQ(line.error().message, c.error) << c.body;
    }
}

TEST(AmqpUrl, UserAndPasswordSurviveAnyCharacter) {
    // The texts hold the characters that delimit a URL (@ : / ? # [ ]), the escape sign itself, a
    // control character and a letter of two bytes. Left unescaped, they would move the borders
    // between user, password and host.
    const std::string user = "dev ice@1", password = "p@ss:w/rd%?#[]\x01é";
    const std::string url = amqp::amqpUrlFrom(user, password, "broker.local:5673");
    EXPECT_EQ(url.find(' '), std::string::npos);
    EXPECT_EQ(url.find('/', 7), std::string::npos);
    auto endpoint = amqp::parseAmqpUrl(url);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
    EXPECT_EQ(endpoint->user, user);
    EXPECT_EQ(endpoint->password, password);
    EXPECT_EQ(endpoint->host, "broker.local");
    EXPECT_EQ(endpoint->port, "5673");
    // The URL carries no path, so the virtual host is the parser's default.
    EXPECT_EQ(endpoint->vhost, "/");
}

TEST(AmqpUrl, BrokerAddresses) {
    struct Case {
        const char* address;
        const char* host;  // nullptr: refused
        const char* port;
    };
    // A missing port becomes 5672, and brackets are stripped from an IPv6 host. "::1:5672" is
    // refused because without brackets the last colon could belong to the address or start the
    // port.
    const Case cases[] = {
        {"127.0.0.1:5672", "127.0.0.1", "5672"},
        {"[::1]:5999", "::1", "5999"},
        {"rabbit", "rabbit", "5672"},
        {"", nullptr, nullptr},
        {":5672", nullptr, nullptr},
        {"host name:5672", nullptr, nullptr},
        {"host:56 72", nullptr, nullptr},
        {"host:70000", nullptr, nullptr},
        {"host:5672/vhost", nullptr, nullptr},
        {"::1:5672", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The address passes through the builder unchecked and is judged by the parser, so
        // refusals show up as a parse error and not while the URL is built.
        auto endpoint = amqp::parseAmqpUrl(amqp::amqpUrlFrom("u", "p", c.address));
        if (!c.host) {
            EXPECT_FALSE(endpoint.ok()) << c.address;
            continue;
        }
        ASSERT_TRUE(endpoint.ok()) << c.address << ": " << endpoint.error().message;
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
    }
}

// Each way a broker address can be wrong has its own reason, and the port its own rule: one to
// five digits, not 0.
TEST(AmqpUrl, WhyAnAddressIsRefused) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: accepted
    };
    // The port is limited by its digits as well as its value: 00080 has five digits and passes,
    // 000080 has six and fails although both mean 80. 65536 is one above the largest port. The
    // scheme is checked before the rest, and a blank is reported ahead of the port that follows
    // it.
    const Case cases[] = {
        {"amqp://u:p@h:00080", nullptr},
        {"amqp://u:p@[::1]", nullptr},
        {"amqp://us/er:p?w@h", nullptr},  // the user information may hold what the host may not
        {"AMQP://h", "amqp: the URL's scheme is not amqp"},
        {"amqp://u%zz:p@h", "amqp: invalid escape in the user or password"},
        {"amqp://u:p%4@h", "amqp: invalid escape in the user or password"},
        {"amqp://h\t:1", "amqp: invalid broker address: blank or control character"},
        {"amqp://[::1/x", "amqp: invalid broker address: a path is not allowed"},
        {"amqp://[::1", "amqp: invalid broker address: missing ']'"},
        {"amqp://[::1]5672", "amqp: invalid broker address: bad port"},
        {"amqp://::1", "amqp: invalid broker address: an IPv6 address needs brackets"},
        {"amqp://u@", "amqp: invalid broker address: no host"},
        {"amqp://[]:1", "amqp: invalid broker address: no host"},
        {"amqp://h:0", "amqp: invalid broker address: bad port"},
        {"amqp://h:000080", "amqp: invalid broker address: bad port"},
        {"amqp://h:65536", "amqp: invalid broker address: bad port"},
        {"amqp://h:+1", "amqp: invalid broker address: bad port"},
    };
    for (const auto& c : cases) {
        auto endpoint = amqp::parseAmqpUrl(c.url);
        if (!c.error) {
            // The streamed text is evaluated only if the check fails, so error() is not called on
            // an accepted endpoint.
            EXPECT_TRUE(endpoint.ok()) << c.url << ": " << endpoint.error().message;
            continue;
        }
        ASSERT_FALSE(endpoint.ok()) << c.url;
        EXPECT_EQ(endpoint.error().message, c.error) << c.url;
    }
}

TEST(AmqpTuning, AnswersToTheBrokersTune) {
    struct Case {
        amqp::Tuning broker, answer;
        // Cases that leave this out are answered with the default proposal, which the expected
        // answers show to be 10 seconds.
        uint16_t proposed = amqp::kProposedHeartbeat;
    };
    // A zero from the broker means it sets no limit, so the client's own value is the answer: 0
    // channels becomes 2047. Otherwise the broker's channel and frame limits are taken over as
    // they are, even 65535 channels. The heartbeat is the smaller of the two sides: 60 against 10
    // gives 10, 5 against 10 gives 5, and 0 against 2 gives 2.
    const Case cases[] = {
        {{0, 0, 0}, {2047, AMQP_DEFAULT_FRAME_SIZE, 10}},
        {{2047, 131072, 60}, {2047, 131072, 10}},
        {{100, 4096, 5}, {100, 4096, 5}},
        {{65535, 1048576, 10}, {65535, 1048576, 10}},
        // A shorter heartbeat from the settings (tests): proposed, and kept below the broker's.
        {{2047, 131072, 60}, {2047, 131072, 1}, 1},
        {{2047, 131072, 0}, {2047, 131072, 2}, 2},
    };
    for (const auto& c : cases) {
        auto answer = amqp::settleTuning(c.broker, c.proposed);
        EXPECT_EQ(answer.channelMax, c.answer.channelMax);
        EXPECT_EQ(answer.frameMax, c.answer.frameMax);
        EXPECT_EQ(answer.heartbeat, c.answer.heartbeat);
    }
}

// connection.close and channel.close are read by one function, whichever of the two it is.
TEST(AmqpCloseReason, CodeAndTextOfEitherClose) {
    // The last two fields name the class and method that caused the close: 0 and 0 for none, and
    // 60 and 20 below for basic.consume.
    amqp_connection_close_t connectionClose{320, amqp_cstring_bytes("CONNECTION_FORCED - shutdown"), 0, 0};
    amqp_channel_close_t channelClose{404, amqp_cstring_bytes("NOT_FOUND - no queue 'q'"), 60, 20};
    // The method number travels with the untyped pointer, and is what tells which struct lies
    // behind it.
    EXPECT_EQ(amqp::closeReason({AMQP_CONNECTION_CLOSE_METHOD, &connectionClose}), "320 CONNECTION_FORCED - shutdown");
    EXPECT_EQ(amqp::closeReason({AMQP_CHANNEL_CLOSE_METHOD, &channelClose}), "404 NOT_FOUND - no queue 'q'");
    EXPECT_EQ(amqp::bytesText(amqp_empty_bytes), "");
}

TEST(AmqpConsumerTag, InvocationPathAndSequence) {
    EXPECT_EQ(amqp::consumerTag("/usr/bin/korvane", 1), "ctag-/usr/bin/korvane-1");
    EXPECT_EQ(amqp::consumerTag("./korvane", 12), "ctag-./korvane-12");
    // The path has 309 bytes, so with "ctag-" and "-1" the tag would be 316. AMQP sends the tag as
    // a short string, whose one-byte length allows 255 at most.
    const std::string longPath = "/" + std::string(300, 'd') + "/korvane";
    const std::string tag = amqp::consumerTag(longPath, 1);
    EXPECT_EQ(tag.size(), 255u);
    EXPECT_EQ(tag.rfind("ctag-", 0), 0u);
    // The cut is taken from the front of the path: the program's name and the sequence number at
    // the end survive, as does the "ctag-" prefix.
    EXPECT_EQ(tag.substr(tag.size() - 10), "/korvane-1");
    // A cut never splits a UTF-8 sequence.
    std::string utf8;
    // 130 letters of two bytes make 260, which is over the limit before the prefix and the number
    // are added.
    for (int i = 0; i < 130; ++i) utf8 += "\xC3\xA9";
    const std::string cut = amqp::consumerTag(utf8, 1);
    EXPECT_LE(cut.size(), 255u);
    // Index 5 is the first byte after "ctag-". UTF-8 continuation bytes have the form 10xxxxxx, so
    // a masked value of 0x80 would mean that the kept path starts in the middle of a letter.
    EXPECT_NE(static_cast<unsigned char>(cut[5]) & 0xC0, 0x80);
}

// ---------------------------------------------------------------------------------------------
// A scripted broker

namespace {

// Bounds one read of the peer and one wait of a test for a sign, so a client that hangs makes a
// test fail instead of blocking it.
constexpr auto kPeerDeadline = 5s;

// One frame as received. The payload excludes the seven bytes of the head and the end marker.
// Texts inside the decoded struct point into the payload, so they live no longer than the Frame
// does.
struct Frame {
    uint8_t type = 0;
    uint16_t channel = 0;
    std::string payload;
    // The class number in the upper 16 bits and the method number in the lower 16. It stays 0 for
    // frames that are not method frames.
    amqp_method_number_t method = 0;
    void* decoded = nullptr;  // in the peer's pool until the next frame
};

// What the client said in its handshake, copied out of the decoding pool.
struct Handshake {
    std::string mechanism, response, locale, vhost;
    std::map<std::string, std::string> properties;  // capabilities as "capabilities.NAME"
    // Copied by value. It holds plain numbers and no pointers, so it outlives the pool it was
    // decoded into.
    amqp_connection_tune_ok_t tuneOk{};
};

// The broker's end of one connection. It owns the socket and the decoding pool and gives both up
// in its destructor, so the client sees the end of the stream at the latest when the script
// returns. Scripts receive it by reference. Its reads report failure by value, while its sends use
// gtest's fatal checks, which leave just the sending function.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) { init_amqp_pool(&pool_, 4096); }
    ~Peer() {
        empty_amqp_pool(&pool_);
        ::close(fd_);
    }

    bool read(void* into, size_t size) {
        // The deadline is fixed once for the whole read, so a client that sends byte by byte
        // cannot extend it.
        auto deadline = Clock::now() + kPeerDeadline;
        auto* p = static_cast<char*>(into);
        // recv may hand over less than was asked for, hence the loop. A size of 0 succeeds at
        // once, which frame() needs for heartbeats, whose payload is empty.
        while (size > 0) {
            pollfd pfd{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Poll gives 0 when the time is up and -1 on an error; both count as a failed read.
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
            ssize_t n = ::recv(fd_, p, size, 0);
            // 0 is the orderly end of the stream. Tests use the resulting false as the sign that
            // the client has gone.
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    std::string protocolHeader() {
        char header[8];
        // A failed read gives an empty string, which can't equal the eight expected bytes, so
        // handshake() needs no separate check.
        return read(header, 8) ? std::string(header, 8) : std::string();
    }

    std::optional<Frame> frame() {
        // The head is the type (1 byte), the channel (2) and the payload size (4), with the high
        // byte first.
        unsigned char head[7];
        if (!read(head, 7)) return std::nullopt;
        Frame f;
        f.type = head[0];
        f.channel = static_cast<uint16_t>(head[1] << 8 | head[2]);
        // The top byte is widened before the shift because as an int a value of 0x80 or more would
        // run into the sign bit. Bytes 0, 0, 1, 2 give 258.
        uint32_t size = static_cast<uint32_t>(head[3]) << 24 | head[4] << 16 | head[5] << 8 | head[6];
        // Decoded texts point into the payload, and the frame is moved on return: keep the bytes
        // on the heap, where a move leaves them, rather than in a short string's inline buffer.
        f.payload.reserve(std::max<size_t>(size, 64));
        f.payload.resize(size);
        unsigned char end = 0;
        // The end marker is the check on framing: if the size was wrong, the byte found in its
        // place would most likely differ.
        if (!read(f.payload.data(), size) || !read(&end, 1) || end != AMQP_FRAME_END) return std::nullopt;
        if (f.type == AMQP_FRAME_METHOD) {
            // Recycling gives up what the previous method frame was decoded into. Callers
            // therefore copy what they need before they ask for another method.
            recycle_amqp_pool(&pool_);
            const auto* b = reinterpret_cast<const unsigned char*>(f.payload.data());
            // The class and method numbers, two bytes each, joined into the library's single
            // number: connection.start-ok, class 10 and method 11, becomes 0x000A000B.
            f.method = static_cast<amqp_method_number_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
            // The arguments start after the four bytes of the method number.
            amqp_bytes_t args{size - 4, f.payload.data() + 4};
            if (amqp_decode_method(f.method, &pool_, args, &f.decoded) != AMQP_STATUS_OK) return std::nullopt;
        }
        return f;
    }

    // The next method frame; heartbeats are counted on the way.
    std::optional<Frame> method() {
        // Content headers and bodies are dropped on the way without being counted. The read
        // deadline starts afresh for each frame, so a client that keeps sending heartbeats can
        // hold this loop for longer than five seconds.
        for (;;) {
            auto f = frame();
            if (!f) return std::nullopt;
            if (f->type == AMQP_FRAME_HEARTBEAT) {
                ++heartbeats;
                continue;
            }
            if (f->type == AMQP_FRAME_METHOD) return f;
        }
    }

    void send(uint8_t type, uint16_t channel, const std::string& payload) {
        std::string out;
        out += static_cast<char>(type);
        out += static_cast<char>(channel >> 8);
        out += static_cast<char>(channel & 0xff);
        uint32_t size = static_cast<uint32_t>(payload.size());
        // Writes the size with the high byte first: 258 becomes 0, 0, 1, 2.
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
        out += payload;
        out += static_cast<char>(AMQP_FRAME_END);
        // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a
        // SIGPIPE that would end the test program. The check returns from this function alone; the
        // script that called it runs on.
        ASSERT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }

    void sendMethod(uint16_t channel, amqp_method_number_t id, void* decoded) {
        // Room for the method number and its encoded arguments. The encoder needs a buffer of a
        // given size and returns how many bytes it used, or a negative number on failure.
        std::string payload(4096, '\0');
        for (int i = 0; i < 4; ++i) payload[static_cast<size_t>(i)] = static_cast<char>((id >> (24 - 8 * i)) & 0xff);
        amqp_bytes_t args{payload.size() - 4, payload.data() + 4};
        int n = amqp_encode_method(id, decoded, args);
        ASSERT_GE(n, 0);
        // Drops the unused rest. Otherwise the frame would carry zeros after the arguments.
        payload.resize(4 + static_cast<size_t>(n));
        send(AMQP_FRAME_METHOD, channel, payload);
    }

    // A delivery is a series of frames on one channel: the method, a content header with the total
    // size, then the body. Splitting the body into parts tests that the client joins them; an
    // empty list sends a size of 0 and no body frame.
    void sendDelivery(uint16_t channel, const std::vector<std::string>& bodyParts) {
        amqp_basic_deliver_t deliver{};
        deliver.consumer_tag = amqp_cstring_bytes("ctag");
        // Incremented before use, so the first delivery of a connection has the tag 1.
        deliver.delivery_tag = ++deliveries_;
        deliver.exchange = amqp_empty_bytes;
        deliver.routing_key = amqp_cstring_bytes("nifi");
        sendMethod(channel, AMQP_BASIC_DELIVER_METHOD, &deliver);
        uint64_t size = 0;
        // The client knows from this total when the body is complete, so it must be the sum over
        // the parts and not the size of the first one.
        for (const auto& part : bodyParts) size += part.size();
        // Class 60, which is basic, and a weight of 0, two bytes each.
        std::string header = {0, 60, 0, 0};
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xff);
        header += std::string(2, '\0');  // no properties
        send(AMQP_FRAME_HEADER, channel, header);
        for (const auto& part : bodyParts) send(AMQP_FRAME_BODY, channel, part);
    }

    void sendStart(const char* mechanisms) {
        // The broker speaks first after the protocol header: it offers its version, mechanisms and
        // locales, and the client picks from them. The mechanisms are one text, separated by
        // blanks.
        amqp_connection_start_t start{};
        start.version_major = 0;
        start.version_minor = 9;
        start.server_properties = amqp_empty_table;
        start.mechanisms = amqp_cstring_bytes(mechanisms);
        start.locales = amqp_cstring_bytes("en_US");
        sendMethod(0, AMQP_CONNECTION_START_METHOD, &start);
    }

    // The broker's side of a handshake that succeeds.
    std::optional<Handshake> handshake(amqp_connection_tune_t tune, const char* mechanisms = "AMQPLAIN PLAIN") {
        Handshake seen;
        // The length is given because the text contains zero bytes; built from the bare literal,
        // the string would end after "AMQP".
        if (protocolHeader() != std::string("AMQP\0\0\x09\x01", 8)) return std::nullopt;
        sendStart(mechanisms);
        auto startOk = method();
        if (!startOk || startOk->method != AMQP_CONNECTION_START_OK_METHOD) return std::nullopt;
        // Points into the pool, so the texts and properties are copied out before the next call of
        // method(), which recycles it. Sending the tune in between does not touch the pool.
        auto* ok = static_cast<amqp_connection_start_ok_t*>(startOk->decoded);
        seen.mechanism = amqp::bytesText(ok->mechanism);
        seen.response = amqp::bytesText(ok->response);
        seen.locale = amqp::bytesText(ok->locale);
        collectProperties(ok->client_properties, "", seen.properties);
        sendMethod(0, AMQP_CONNECTION_TUNE_METHOD, &tune);
        auto tuneOk = method();
        if (!tuneOk || tuneOk->method != AMQP_CONNECTION_TUNE_OK_METHOD) return std::nullopt;
        seen.tuneOk = *static_cast<amqp_connection_tune_ok_t*>(tuneOk->decoded);
        // The client sends tune-ok and open one after the other; the broker has nothing to answer
        // between them.
        auto open = method();
        if (!open || open->method != AMQP_CONNECTION_OPEN_METHOD) return std::nullopt;
        seen.vhost = amqp::bytesText(static_cast<amqp_connection_open_t*>(open->decoded)->virtual_host);
        amqp_connection_open_ok_t openOk{amqp_empty_bytes};
        sendMethod(0, AMQP_CONNECTION_OPEN_OK_METHOD, &openOk);
        return seen;
    }

    // channel.open answered with open-ok; then the consume request, answered with consume-ok.
    std::optional<amqp_basic_consume_t> openAndConsume(std::string& queue, std::string& tag) {
        auto open = method();
        // The dial has used channel 0 so far. The client's first own channel must be number 1, to
        // which the scripts address their later frames.
        if (!open || open->method != AMQP_CHANNEL_OPEN_METHOD || open->channel != 1) return std::nullopt;
        amqp_channel_open_ok_t openOk{amqp_empty_bytes};
        sendMethod(1, AMQP_CHANNEL_OPEN_OK_METHOD, &openOk);
        auto consume = method();
        if (!consume || consume->method != AMQP_BASIC_CONSUME_METHOD) return std::nullopt;
        // The struct is copied but its texts still point into the frame, which ends with this
        // function. That is why queue and tag are copied into the caller's strings; from the
        // returned request, callers read the flags. The consume request is not answered here, so
        // the script decides between consume-ok, a cancel, a close or a delivery.
        auto request = *static_cast<amqp_basic_consume_t*>(consume->decoded);
        queue = amqp::bytesText(request.queue);
        tag = amqp::bytesText(request.consumer_tag);
        return request;
    }

    // Ends the stream in both directions but keeps the descriptor, which the destructor closes.
    void closeSocket() { ::shutdown(fd_, SHUT_RDWR); }

    // Grows while method() skips over heartbeats, so a script reads it after its last call of
    // method().
    int heartbeats = 0;

private:
    static void collectProperties(const amqp_table_t& table, const std::string& prefix,
                                  std::map<std::string, std::string>& into) {
        for (int i = 0; i < table.num_entries; ++i) {
            const auto& entry = table.entries[i];
            const std::string key = prefix + amqp::bytesText(entry.key);
            // A nested table adds no entry of its own, just its members under a longer name:
            // connection.blocked in capabilities becomes "capabilities.connection.blocked".
            if (entry.value.kind == AMQP_FIELD_KIND_TABLE) collectProperties(entry.value.value.table, key + ".", into);
            else if (entry.value.kind == AMQP_FIELD_KIND_BOOLEAN) into[key] = entry.value.value.boolean ? "true" : "false";
            else if (entry.value.kind == AMQP_FIELD_KIND_UTF8) into[key] = amqp::bytesText(entry.value.value.bytes);
            else into[key] = "?";
        }
    }

    int fd_;
    amqp_pool_t pool_;
    uint64_t deliveries_ = 0;
};

// Listens on loopback and plays one script against the first client. A test calls serve(), lets
// the client run, then calls join() before it reads what the script stored in the test's
// variables.
class FakeBroker {
public:
    ~FakeBroker() {
        // A std::thread destroyed while joinable ends the program, which would happen when a
        // failed fatal check leaves the test early. Joining here also keeps the listener alive for
        // as long as the thread uses it.
        if (script_.joinable()) script_.join();
    }

    amqp::AmqpEndpoint endpoint(std::string password = "guest") const {
        amqp::AmqpEndpoint e;
        e.user = "agent";
        e.password = std::move(password);
        e.host = "127.0.0.1";
        e.port = std::to_string(listener_.port());
        return e;
    }

    // Runs script on the first connection, on a thread of its own.
    void serve(std::function<void(Peer&)> script) {
        script_ = std::thread([this, script] {
            pollfd pfd{listener_.fd(), POLLIN, 0};
            // If no client comes within five seconds, the script does not run and the test's
            // variables keep their first values. Tests choose those so that this shows as a
            // failure.
            if (::poll(&pfd, 1, 5000) != 1) return;
            Peer peer(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            script(peer);
        });
    }
    void join() {
        // After a join, joinable() is false, so the destructor's own join is skipped.
        if (script_.joinable()) script_.join();
    }

private:
    test::LoopbackListener listener_;
    std::thread script_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The dial

TEST(AmqpDial, HandshakeCarriesWhatTheBrokerMustSee) {
    struct Case {
        amqp_connection_tune_t tune;
        amqp_connection_tune_ok_t answer;
    };
    const Case cases[] = {
        {{0, 0, 0}, {2047, AMQP_DEFAULT_FRAME_SIZE, 10}},
        {{2047, 131072, 60}, {2047, 131072, 10}},
        {{16, 8192, 3}, {16, 8192, 3}},
    };
    for (const auto& c : cases) {
        FakeBroker broker;
        std::optional<Handshake> seen;
        // The script writes to the test's variables by reference. The join below orders those
        // writes before the checks.
        broker.serve([&](Peer& peer) { seen = peer.handshake(c.tune); });
        auto wire = amqp::dial(broker.endpoint("p@ss:w/rd"), 5s);
        broker.join();
        ASSERT_TRUE(wire.ok()) << wire.error().message;
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->mechanism, "PLAIN");
        // The PLAIN response is a zero byte, the user, a zero byte and the password: 1 + 5 + 1 + 9
        // = 16 bytes. The length is given because of the zeros.
        EXPECT_EQ(seen->response, std::string("\0agent\0p@ss:w/rd", 16));
        EXPECT_EQ(seen->locale, "en_US");
        EXPECT_EQ(seen->vhost, "/");
        EXPECT_EQ(seen->properties["capabilities.connection.blocked"], "true");
        EXPECT_EQ(seen->properties["capabilities.consumer_cancel_notify"], "true");
        EXPECT_EQ(seen->properties["product"], "korvane");
        EXPECT_FALSE(seen->properties["version"].empty());
        // The two capabilities, the product and the version; a further property would make this
        // fail.
        EXPECT_EQ(seen->properties.size(), 4u);
        EXPECT_EQ(seen->tuneOk.channel_max, c.answer.channel_max);
        EXPECT_EQ(seen->tuneOk.frame_max, c.answer.frame_max);
        EXPECT_EQ(seen->tuneOk.heartbeat, c.answer.heartbeat);
        EXPECT_EQ((*wire)->heartbeatSeconds(), c.answer.heartbeat);
        // Without this flag, a program started by the agent would inherit the broker connection.
        int flags = ::fcntl(amqp_get_sockfd((*wire)->state()), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
}

TEST(AmqpDial, BrokerWithoutPlainIsRefusedBeforeAnyCredentialIsSent) {
    FakeBroker broker;
    // Starts as true so that a script that did not run fails the test.
    bool credentialsSent = true;
    broker.serve([&](Peer& peer) {
        peer.protocolHeader();
        peer.sendStart("AMQPLAIN EXTERNAL");
        // A start-ok here would carry the response with the password. No value means the client
        // hung up without sending it.
        credentialsSent = peer.method().has_value();
    });
    auto wire = amqp::dial(broker.endpoint(), 5s);
    broker.join();
    ASSERT_FALSE(wire.ok());
    EXPECT_NE(wire.error().message.find("PLAIN"), std::string::npos) << wire.error().message;
    EXPECT_FALSE(credentialsSent);
}

TEST(AmqpDial, BrokerThatClosesInsteadOfTuningRefusedTheCredentials) {
    // A broker may refuse a login by just dropping the connection or by a connection.close with a
    // reason. The client must report both as refused credentials, and add the broker's reason when
    // there is one.
    for (bool withClose : {false, true}) {
        FakeBroker broker;
        broker.serve([&](Peer& peer) {
            peer.protocolHeader();
            peer.sendStart("PLAIN");
            peer.method();
            if (withClose) {
                amqp_connection_close_t close{403, amqp_cstring_bytes("ACCESS_REFUSED - Login was refused"), 0, 0};
                peer.sendMethod(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
                peer.method();  // close-ok
            }
            peer.closeSocket();
        });
        auto wire = amqp::dial(broker.endpoint("wrong"), 5s);
        broker.join();
        ASSERT_FALSE(wire.ok());
        EXPECT_NE(wire.error().message.find("refused the credentials"), std::string::npos) << wire.error().message;
        if (withClose) {
            EXPECT_NE(wire.error().message.find("403 ACCESS_REFUSED"), std::string::npos);
        }
        // The password of this test is "wrong", so the message must not contain that word.
        EXPECT_EQ(wire.error().message.find("wrong"), std::string::npos);
    }
}

TEST(AmqpDial, OneBudgetBoundsTheWholeHandshake) {
    FakeBroker broker;
    broker.serve([&](Peer& peer) {
        peer.protocolHeader();
        peer.sendStart("PLAIN");
        peer.method();  // start-ok, then silence: no tune ever comes
        // Keeps the connection open well beyond the budget of 400 ms. If the script returned now,
        // the client would see the end of the stream instead of silence.
        std::this_thread::sleep_for(1500ms);
    });
    const auto started = Clock::now();
    auto wire = amqp::dial(broker.endpoint(), 400ms);
    const auto took = Clock::now() - started;
    broker.join();
    ASSERT_FALSE(wire.ok());
    EXPECT_NE(wire.error().message.find("timed out"), std::string::npos) << wire.error().message;
    EXPECT_GE(took, 350ms);
    // Below the 1500 ms of the script's sleep, which shows that the client's own budget ended the
    // dial and not the closing of the socket.
    EXPECT_LT(took, 1400ms);
}

TEST(AmqpDial, NothingListening) {
    std::string port;
    {
        // The inner scope gives a port that was just in use and closes its listener again. No
        // script was started, so the destructor has nothing to join.
        FakeBroker closed;
        port = closed.endpoint().port;
    }
    amqp::AmqpEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    auto wire = amqp::dial(endpoint, 2s);
    ASSERT_FALSE(wire.ok());
    EXPECT_EQ(wire.error().message, "amqp: dial tcp: connect: connection refused");
}

TEST(AmqpWire, HeartbeatsFlowWhileIdleAndSilenceEndsTheConnection) {
    FakeBroker broker;
    int heartbeats = 0;
    bool closedByClient = false;
    broker.serve([&](Peer& peer) {
        // One second as the broker's heartbeat is below the client's proposal and becomes the
        // agreed interval, which keeps the test short.
        ASSERT_TRUE(peer.handshake({0, 131072, 1}));
        // Silent broker: only read what the client sends until it gives up.
        closedByClient = !peer.method().has_value();
        heartbeats = peer.heartbeats;
    });
    auto wire = amqp::dial(broker.endpoint(), 5s);
    ASSERT_TRUE(wire.ok()) << wire.error().message;
    const auto started = Clock::now();
    auto got = (*wire)->next(std::nullopt, false);
    const auto took = Clock::now() - started;
    broker.join();
    EXPECT_EQ(got.end, amqp::WaitEnd::Lost);
    EXPECT_NE(got.error.message.find("heartbeat"), std::string::npos) << got.error.message;
    EXPECT_GE(took, 2800ms);  // three intervals of one second
    EXPECT_LT(took, 4500ms);
    // The client must send its own heartbeats while it waits. Three seconds have room for more
    // than two, but the exact number depends on timing.
    EXPECT_GE(heartbeats, 2);
    EXPECT_TRUE(closedByClient);
}

// ---------------------------------------------------------------------------------------------
// The consumer

namespace {

// Sends the process log to a file in a temporary directory, because the log lines are the visible
// result of the consumer thread. Tests wait until enough lines are there, close the channel, join
// the script and compare the messages as a whole.
class Consumer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.made());
        log_ = dir_ + "/korvane.log";
        fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
        procLog = initError(fd_);
    }
    void TearDown() override {
        // The logger is replaced before the descriptor is closed; otherwise a late line could go
        // to a closed descriptor, or to another file that has taken its number.
        procLog = Logger{};
        ::close(fd_);
    }

    // Dials the broker and starts consuming "nifi" as start-up does.
    std::unique_ptr<amqp::AmqpConnection> startConsuming(amqp::DeliveryHandler handler = amqp::logDelivery,
                                                         size_t maxDeliveryBytes = amqp::ConsumerSettings{}.maxDeliveryBytes) {
        auto wire = amqp::dial(broker_.endpoint(), 5s);
        EXPECT_TRUE(wire.ok());
        // Fatal gtest checks need a function that returns void, so a failed dial is reported by
        // the check above and the caller gets a null pointer to assert on.
        if (!wire) return nullptr;
        auto connection = std::make_unique<amqp::AmqpConnection>(std::move(*wire), maxDeliveryBytes, std::move(handler));
        // The result is true when there is an error, hence EXPECT_FALSE. The order matters: the
        // channel is opened, the consume is requested on it, then the thread that reads its frames
        // starts.
        EXPECT_FALSE(connection->openChannel());
        connection->consume("nifi", "ctag-test-1");
        EXPECT_FALSE(connection->startConsumer());
        return connection;
    }

    // The messages of the log lines, without prefix, time and source location.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        auto text = readWholeFile(log_);
        if (!text) return out;
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            std::string line = text->substr(start, end - start);
            // Cuts at the first ": ", so a message that contains the same pair keeps it: "Finish:
            // map[k:v]" stays whole after its prefix.
            size_t colon = line.find(": ");
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
            start = end + 1;
        }
        return out;
    }

    // Whether the consumer thread of this test program has ended: the sign that it has taken in
    // the end of its connection, before the test closes the channel.
    static bool consumerEnded() {
        // Linux lists the threads of the process here, with the name of each in its comm file,
        // followed by a newline. A thread that ends between the listing and the read gives no name
        // and is passed over.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            auto name = readWholeFile((task.path() / "comm").string());
            if (name && *name == std::string(amqp::kConsumerThreadName) + "\n") return false;
        }
        return true;
    }

    static bool awaitTrue(const std::function<bool()>& sign) {
        auto deadline = Clock::now() + kPeerDeadline;
        while (Clock::now() < deadline) {
            if (sign()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool awaitMessages(size_t count) {
        auto deadline = Clock::now() + kPeerDeadline;
        while (Clock::now() < deadline) {
            // At least this many, so a surplus line does not hang the wait; the comparison of the
            // whole list afterwards finds it.
            if (messages().size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    FakeBroker broker_;
    test::TempDir tmp_{"amqp"};
    // Initialised from tmp_, so it must stay declared after it.
    const std::string dir_ = tmp_.str();
    std::string log_;
    int fd_ = -1;
};

}  // namespace

TEST_F(Consumer, LogsEachDeliveryAndClosesTheChannelWith200) {
    std::string queue, tag;
    std::optional<amqp_basic_consume_t> request;
    uint16_t closeCode = 0;
    // Starts as true: the script must have seen the end of the stream to turn it into false.
    bool connectionCloseSent = true;
    broker_.serve([&](Peer& peer) {
        ASSERT_TRUE(peer.handshake({2047, 131072, 60}));
        request = peer.openAndConsume(queue, tag);
        ASSERT_TRUE(request);
        amqp_basic_consume_ok_t ok{amqp_cstring_bytes("ctag-test-1")};
        peer.sendMethod(1, AMQP_BASIC_CONSUME_OK_METHOD, &ok);
        // The JSON is cut in the middle of the object, so it can be parsed only after both body
        // frames are joined.
        peer.sendDelivery(1, {R"({"a":"x",)", R"("b":{"c":"y"}})"});
        peer.sendDelivery(1, {"[1]"});
        // An empty list: size 0 and no body frame. The client must finish this delivery at the
        // header, without waiting for a body.
        peer.sendDelivery(1, {});
        auto close = peer.method();
        ASSERT_TRUE(close);
        ASSERT_EQ(close->method, AMQP_CHANNEL_CLOSE_METHOD);
        closeCode = static_cast<amqp_channel_close_t*>(close->decoded)->reply_code;
        amqp_channel_close_ok_t closeOk{};
        peer.sendMethod(1, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
        // The connection itself is never closed by the agent: the next thing is end of stream.
        connectionCloseSent = peer.method().has_value();
    });
    auto connection = startConsuming();
    ASSERT_TRUE(connection);
    // The start message and one line for each of the three deliveries. Closing the channel earlier
    // could overtake the deliveries.
    ASSERT_TRUE(awaitMessages(4)) << ::testing::PrintToString(messages());
    connection->closeChannel();
    // The script is waiting for the end of the stream. Without this, the join would last until the
    // peer's read deadline.
    connection.reset();
    broker_.join();

    EXPECT_FALSE(connectionCloseSent);
    EXPECT_EQ(queue, "nifi");
    EXPECT_EQ(tag, "ctag-test-1");
    ASSERT_TRUE(request);
    // No acknowledgements: the scripted broker gets none and the next method it reads after the
    // deliveries is the channel's close.
    EXPECT_EQ(request->no_ack, 1);
    EXPECT_EQ(request->no_local, 0);
    EXPECT_EQ(request->exclusive, 0);
    EXPECT_EQ(request->nowait, 0);
    EXPECT_EQ(closeCode, 200);
    EXPECT_EQ(messages(), (std::vector<std::string>{"AMQP!!!", "Finish: map[a:x b:map[c:y]]",
                                                    "Unmarshal Error: json: cannot unmarshal array into value of type object",
                                                    "Unmarshal Error: unexpected end of JSON input"}));
}

TEST_F(Consumer, BrokerCancelEndsTheStreamButTheChannelStillClosesInOrder) {
    bool closeSeen = false;
    // Atomic because the test polls it while the script still runs; closeSeen is read after the
    // join and needs no such care.
    std::atomic<bool> takenIn{false};
    broker_.serve([&](Peer& peer) {
        ASSERT_TRUE(peer.handshake({2047, 131072, 60}));
        std::string queue, tag;
        ASSERT_TRUE(peer.openAndConsume(queue, tag));
        // The last field is nowait, so the broker expects no cancel-ok and the next method it
        // reads is the answer to the flow.
        amqp_basic_cancel_t cancel{amqp_cstring_bytes("ctag-test-1"), 1};
        peer.sendMethod(1, AMQP_BASIC_CANCEL_METHOD, &cancel);
        peer.sendDelivery(1, {R"({"late":"x"})"});
        // The answer to a channel.flow sent after both shows that the consumer has taken them in.
        amqp_channel_flow_t flow{1};
        peer.sendMethod(1, AMQP_CHANNEL_FLOW_METHOD, &flow);
        auto flowOk = peer.method();
        takenIn = flowOk && flowOk->method == AMQP_CHANNEL_FLOW_OK_METHOD;
        auto close = peer.method();
        closeSeen = close && close->method == AMQP_CHANNEL_CLOSE_METHOD;
        amqp_channel_close_ok_t closeOk{};
        peer.sendMethod(1, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
    });
    auto connection = startConsuming();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(awaitMessages(1));
    ASSERT_TRUE(awaitTrue([&] { return takenIn.load(); }));
    connection->closeChannel();
    broker_.join();
    EXPECT_TRUE(closeSeen);
    // The late delivery came after the cancel, so it leaves no line, and neither does the cancel
    // itself.
    EXPECT_EQ(messages(), std::vector<std::string>{"AMQP!!!"});
}

TEST_F(Consumer, RefusedConsumeClosesTheChannelAndTheStopHasNothingToClose) {
    std::optional<amqp_method_number_t> answer, afterwards;
    std::atomic<bool> answered{false};
    broker_.serve([&](Peer& peer) {
        ASSERT_TRUE(peer.handshake({2047, 131072, 60}));
        std::string queue, tag;
        ASSERT_TRUE(peer.openAndConsume(queue, tag));
        // The broker's refusal of the consume takes the place of consume-ok. It closes the channel
        // but not the connection.
        amqp_channel_close_t close{404, amqp_cstring_bytes("NOT_FOUND - no queue 'nifi' in vhost '/'"), 60, 20};
        peer.sendMethod(1, AMQP_CHANNEL_CLOSE_METHOD, &close);
        if (auto f = peer.method()) answer = f->method;
        answered = true;
        if (auto f = peer.method()) afterwards = f->method;  // nothing until the client goes away
    });
    auto connection = startConsuming();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(awaitMessages(1));
    ASSERT_TRUE(awaitTrue([&] { return answered.load(); }));  // the consumer has taken the close in
    const auto started = Clock::now();
    connection->closeChannel();
    // The channel is already closed, so the stop must not send a close and wait for an answer this
    // script would not give.
    EXPECT_LT(Clock::now() - started, 1s);
    // Ends the script's last read, which then leaves afterwards without a value.
    connection.reset();
    broker_.join();
    EXPECT_EQ(answer, AMQP_CHANNEL_CLOSE_OK_METHOD);
    EXPECT_FALSE(afterwards);
    EXPECT_EQ(messages(), std::vector<std::string>{"AMQP!!!"});
}

TEST_F(Consumer, LostConnectionEndsTheStreamSilently) {
    broker_.serve([&](Peer& peer) {
        ASSERT_TRUE(peer.handshake({2047, 131072, 60}));
        std::string queue, tag;
        ASSERT_TRUE(peer.openAndConsume(queue, tag));
        peer.sendDelivery(1, {R"({"k":"v"})"});
        // Sent right after the delivery, so the client must still handle what it received before
        // it reacts to the end of the stream.
        peer.closeSocket();
    });
    auto connection = startConsuming();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(awaitMessages(2));
    // The script ends by itself here, so it can be joined before the client closes anything.
    broker_.join();
    ASSERT_TRUE(awaitTrue(consumerEnded));
    const auto started = Clock::now();
    connection->closeChannel();
    EXPECT_LT(Clock::now() - started, 1s);
    // The loss of the connection adds no line of its own.
    EXPECT_EQ(messages(), (std::vector<std::string>{"AMQP!!!", "Finish: map[k:v]"}));
}

namespace {

// The broker's side of a consumer that is sent `deliveries` (each a list of body frames), then
// closes the channel when the client asks.
std::function<void(Peer&)> deliverThenClose(std::vector<std::vector<std::string>> deliveries) {
    // The list is captured by value because the returned script runs on the broker's thread after
    // this function has returned.
    return [deliveries](Peer& peer) {
        ASSERT_TRUE(peer.handshake({2047, 131072, 60}));
        std::string queue, tag;
        ASSERT_TRUE(peer.openAndConsume(queue, tag));
        for (const auto& parts : deliveries) peer.sendDelivery(1, parts);
        auto close = peer.method();
        // If the client just goes away there is no one to answer, and sending would fail the test
        // for the wrong reason.
        if (close && close->method == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t closeOk{};
            peer.sendMethod(1, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
        }
    };
}

}  // namespace

TEST_F(Consumer, WhatTheHandlingOfADeliveryThrowsIsLoggedAndTheNextDeliveryGoesOn) {
    broker_.serve(deliverThenClose({{R"({"fail":"memory"})"}, {R"({"fail":"other"})"}, {R"({"k":"v"})"}}));
    // One delivery throws a standard exception, one an int that has no what(), and the last is
    // handled as usual. The exceptions must not leave the consumer thread, where they would end
    // the program.
    auto connection = startConsuming([](std::string_view body) {
        if (body.find("memory") != std::string_view::npos) throw std::bad_alloc();
        if (body.find("other") != std::string_view::npos) throw 42;
        amqp::logDelivery(body);
    });
    ASSERT_TRUE(connection);
    ASSERT_TRUE(awaitMessages(4)) << ::testing::PrintToString(messages());
    connection->closeChannel();
    broker_.join();
    EXPECT_EQ(messages(), (std::vector<std::string>{"AMQP!!!", "AMQP delivery Error: std::bad_alloc",
                                                    "AMQP delivery Error: unknown exception", "Finish: map[k:v]"}));
}

TEST_F(Consumer, DeliveryOverTheBoundIsReadThroughUnkeptAndTheNextOneIsLogged) {
    // Filled on the consumer thread and read after the channel is closed and the script joined.
    std::vector<std::string> handled;
    // 17 bytes in three body frames; then exactly the bound; then an empty body.
    broker_.serve(deliverThenClose({{R"({"a":)", R"("012345)", R"(678"})"}, {R"({"b":"01234567"})"}, {}}));
    auto connection = startConsuming([&handled](std::string_view body) {
        handled.emplace_back(body);
        amqp::logDelivery(body);
    }, 16);
    ASSERT_TRUE(connection);
    // Kept and checked after the close and the join, so that a missing line does not leave the
    // test with the consumer still running.
    const bool logged = awaitMessages(4);
    connection->closeChannel();
    broker_.join();
    ASSERT_TRUE(logged) << ::testing::PrintToString(messages());
    EXPECT_EQ(messages(), (std::vector<std::string>{"AMQP!!!", "AMQP delivery too large: 17 bytes, over the bound of 16 bytes",
                                                    "Finish: map[b:01234567]",
                                                    "Unmarshal Error: unexpected end of JSON input"}));
    // The handler did not see the 17 bytes in part or in whole. A body of exactly 16 bytes is
    // within the bound, and an empty one is passed on too.
    EXPECT_EQ(handled, (std::vector<std::string>{R"({"b":"01234567"})", ""}));
}
