#include "amqp/handshake.hpp"

#include <amqp_framing.h>

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "common/url.hpp"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0"
#endif

namespace korvane::amqp {

namespace {

constexpr std::string_view kScheme = "amqp://";

// An empty port is the protocol's 5672; otherwise one to five digits of a port other than 0.
Expected<std::string> checkedPort(std::string_view port) {
    if (port.empty()) return std::string("5672");
    const auto number = portNumber(port);
    if (port.size() > 5 || !number || *number == 0) return Error{"amqp: invalid broker address: bad port"};
    return std::string(port);
}

// host ":" port, or "[" IPv6 "]" ":" port; the port may be left out. hostPort is the text the
// authority's host and port were cut from.
MaybeError readHostPort(std::string_view hostPort, const Authority& authority, AmqpEndpoint& endpoint) {
    for (unsigned char c : hostPort) {
        if (c <= 0x20 || c == 0x7f) return Error{"amqp: invalid broker address: blank or control character"};
        if (c == '/' || c == '?' || c == '#') return Error{"amqp: invalid broker address: a path is not allowed"};
    }
    if (authority.brackets == Brackets::Unclosed) return Error{"amqp: invalid broker address: missing ']'"};
    if (authority.brackets == Brackets::TextAfter) return Error{"amqp: invalid broker address: bad port"};
    if (authority.brackets == Brackets::None && authority.host.find(':') != std::string_view::npos)
        return Error{"amqp: invalid broker address: an IPv6 address needs brackets"};
    if (authority.host.empty()) return Error{"amqp: invalid broker address: no host"};
    auto port = checkedPort(authority.port);
    if (!port) return port.error();
    endpoint.host = std::string(authority.host);
    endpoint.port = std::move(*port);
    return std::nullopt;
}

}  // namespace

std::string amqpUrlFrom(const std::string& user, const std::string& password, const std::string& hostPort) {
    return std::string(kScheme) + percentEncode(user) + ":" + percentEncode(password) + "@" + hostPort;
}

// What follows the scheme is the authority alone: amqpUrlFrom writes no path.
Expected<AmqpEndpoint> parseAmqpUrl(const std::string& url) {
    if (!url.starts_with(kScheme)) return Error{"amqp: the URL's scheme is not amqp"};
    const std::string_view rest = std::string_view(url).substr(kScheme.size());
    const Authority authority = splitAuthority(rest);
    AmqpEndpoint endpoint;
    if (authority.userInfo) {
        auto userInfo = decodeUserInfo(*authority.userInfo);
        if (!userInfo) return Error{"amqp: invalid escape in the user or password"};
        endpoint.user = std::move(userInfo->user);
        if (userInfo->password) endpoint.password = std::move(*userInfo->password);
    }
    const std::string_view hostPort = rest.substr(authority.userInfo ? authority.userInfo->size() + 1 : 0);
    if (auto failure = readHostPort(hostPort, authority, endpoint)) return *failure;
    return endpoint;
}

Tuning settleTuning(const Tuning& broker, uint16_t proposedHeartbeat) {
    Tuning answer;
    answer.channelMax = broker.channelMax == 0 ? kDefaultChannelMax : broker.channelMax;
    // A broker without a frame limit takes any; rabbitmq-c needs a finite one for its buffers.
    answer.frameMax = broker.frameMax == 0 ? AMQP_DEFAULT_FRAME_SIZE : broker.frameMax;
    answer.heartbeat = broker.heartbeat == 0 ? proposedHeartbeat : std::min(proposedHeartbeat, broker.heartbeat);
    return answer;
}

namespace {

constexpr std::string_view kTimedOut = "handshake timed out";

// The next connection method of the handshake, or why there is none (without the "amqp: ").
Expected<amqp_method_t> awaitConnectionMethod(Wire& wire, Clock::time_point deadline, amqp_method_number_t expected) {
    for (;;) {
        FrameWait got = wire.next(deadline, false);
        if (got.end == WaitEnd::Expired) return Error{std::string(kTimedOut)};
        if (got.end != WaitEnd::Frame) return got.error;
        if (got.frame.frame_type != AMQP_FRAME_METHOD) continue;
        const amqp_method_t method = got.frame.payload.method;
        if (method.id == expected && got.frame.channel == 0) return method;
        if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok{};
            (void)wire.sendMethod(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            return Error{"the broker closed the connection: " + closeReason(method)};
        }
        return Error{std::string("unexpected ") + amqp_method_name(method.id) + " in the handshake"};
    }
}

bool offersPlain(amqp_bytes_t mechanisms) {
    for (const auto& word : splitWords(bytesText(mechanisms)))
        if (word == "PLAIN") return true;
    return false;
}

amqp_field_value_t textValue(const char* text) {
    amqp_field_value_t value{};
    value.kind = AMQP_FIELD_KIND_UTF8;
    value.value.bytes = amqp_cstring_bytes(text);
    return value;
}

amqp_field_value_t trueValue() {
    amqp_field_value_t value{};
    value.kind = AMQP_FIELD_KIND_BOOLEAN;
    value.value.boolean = 1;
    return value;
}

MaybeError sendStartOk(Wire& wire, const AmqpEndpoint& endpoint) {
    amqp_table_entry_t capabilities[] = {
        {amqp_cstring_bytes("connection.blocked"), trueValue()},
        {amqp_cstring_bytes("consumer_cancel_notify"), trueValue()},
    };
    amqp_field_value_t capabilityTable{};
    capabilityTable.kind = AMQP_FIELD_KIND_TABLE;
    capabilityTable.value.table = {2, capabilities};
    amqp_table_entry_t properties[] = {
        {amqp_cstring_bytes("capabilities"), capabilityTable},
        {amqp_cstring_bytes("product"), textValue("korvane")},
        {amqp_cstring_bytes("version"), textValue(KORVANE_VERSION)},
    };
    std::string response = std::string(1, '\0') + endpoint.user + std::string(1, '\0') + endpoint.password;
    amqp_connection_start_ok_t startOk{};
    startOk.client_properties = {3, properties};
    startOk.mechanism = amqp_cstring_bytes("PLAIN");
    startOk.response = {response.size(), response.data()};
    startOk.locale = amqp_cstring_bytes("en_US");
    return wire.sendMethod(0, AMQP_CONNECTION_START_OK_METHOD, &startOk);
}

MaybeError start(Wire& wire, const AmqpEndpoint& endpoint, Clock::time_point deadline) {
    if (auto failure = wire.sendProtocolHeader()) return failure->wrap("amqp: handshake");
    auto method = awaitConnectionMethod(wire, deadline, AMQP_CONNECTION_START_METHOD);
    if (!method) return method.error().wrap("amqp");
    auto* offer = static_cast<amqp_connection_start_t*>(method->decoded);
    if (!offersPlain(offer->mechanisms))
        return Error{"amqp: the broker does not offer PLAIN authentication (it offers \"" + bytesText(offer->mechanisms) +
                     "\")"};
    wire.release(0);
    if (auto failure = sendStartOk(wire, endpoint)) return failure->wrap("amqp: handshake");
    return std::nullopt;
}

MaybeError tune(Wire& wire, Clock::time_point deadline, uint16_t proposedHeartbeat) {
    auto method = awaitConnectionMethod(wire, deadline, AMQP_CONNECTION_TUNE_METHOD);
    if (!method) {
        if (method.error().message == kTimedOut) return method.error().wrap("amqp");
        // A broker refuses the credentials by closing the connection instead of tuning it.
        return method.error().wrap("amqp: the broker refused the credentials");
    }
    auto* offer = static_cast<amqp_connection_tune_t*>(method->decoded);
    Tuning answer = settleTuning({offer->channel_max, offer->frame_max, offer->heartbeat}, proposedHeartbeat);
    wire.release(0);
    if (auto failure = wire.tune(answer.channelMax, static_cast<int>(answer.frameMax), answer.heartbeat))
        return failure->wrap("amqp: handshake");
    amqp_connection_tune_ok_t tuneOk{answer.channelMax, answer.frameMax, answer.heartbeat};
    if (auto failure = wire.sendMethod(0, AMQP_CONNECTION_TUNE_OK_METHOD, &tuneOk)) return failure->wrap("amqp: handshake");
    return std::nullopt;
}

MaybeError open(Wire& wire, const AmqpEndpoint& endpoint, Clock::time_point deadline) {
    amqp_connection_open_t request{};
    request.virtual_host = amqp_cstring_bytes(endpoint.vhost.c_str());
    request.capabilities = amqp_empty_bytes;
    request.insist = 0;
    if (auto failure = wire.sendMethod(0, AMQP_CONNECTION_OPEN_METHOD, &request)) return failure->wrap("amqp: handshake");
    auto method = awaitConnectionMethod(wire, deadline, AMQP_CONNECTION_OPEN_OK_METHOD);
    if (!method) return method.error().wrap("amqp");
    wire.release(0);
    return std::nullopt;
}

}  // namespace

Expected<std::unique_ptr<Wire>> dial(const AmqpEndpoint& endpoint, std::chrono::milliseconds budget,
                                     uint16_t proposedHeartbeat) {
    const auto deadline = Clock::now() + budget;
    auto wire = Wire::connect(endpoint.host, endpoint.port, deadline);
    if (!wire) return wire.error().wrap("amqp");
    if (auto failure = start(**wire, endpoint, deadline)) return *failure;
    if (auto failure = tune(**wire, deadline, proposedHeartbeat)) return *failure;
    if (auto failure = open(**wire, endpoint, deadline)) return *failure;
    return std::move(*wire);
}

}  // namespace korvane::amqp
