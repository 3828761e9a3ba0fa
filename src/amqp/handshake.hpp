// The dial: the broker's URL from the settings, the TCP connection and the AMQP 0-9-1
// handshake up to connection.open-ok, all within one time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "amqp/wire.hpp"
#include "common/error.hpp"

namespace korvane::amqp {

inline constexpr std::chrono::seconds kDialBudget{30};
inline constexpr uint16_t kProposedHeartbeat = 10;
inline constexpr int kDefaultChannelMax = 2047;

// "amqp://user:password@hostport", user and password percent-encoded so that "@", ":" and "/"
// in them cannot move the URL's boundaries.
std::string amqpUrlFrom(const std::string& user, const std::string& password, const std::string& hostPort);

struct AmqpEndpoint {
    std::string user;
    std::string password;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // "5672" when the URL names none
    std::string vhost = "/";
};

// Reads back what amqpUrlFrom wrote. An address with a blank, a path or no host is refused.
Expected<AmqpEndpoint> parseAmqpUrl(const std::string& url);

struct Tuning {
    uint16_t channelMax = 0;
    uint32_t frameMax = 0;
    uint16_t heartbeat = 0;
};

// What the client answers to the broker's connection.tune, proposing proposedHeartbeat seconds.
Tuning settleTuning(const Tuning& broker, uint16_t proposedHeartbeat = kProposedHeartbeat);

// Connects and completes the handshake for endpoint within budget (TCP connect included).
Expected<std::unique_ptr<Wire>> dial(const AmqpEndpoint& endpoint, std::chrono::milliseconds budget,
                                     uint16_t proposedHeartbeat = kProposedHeartbeat);

}  // namespace korvane::amqp
