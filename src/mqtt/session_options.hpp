// What a session is made with: the broker, the proxy, the login, the callbacks and the bounds.
// Apart from the session itself so that its parts (connector, delivery) take them without the
// session's own interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "mqtt/address.hpp"

namespace boost::asio {
class io_context;
}

namespace korvane::mqtt {

class Transport;

struct SessionOptions {
    BrokerAddress address;
    std::optional<SocksProxy> proxy;
    Credentials credentials;
    // The device's certificate and the broker's CA for the TLS transports (ssl:// and wss://),
    // loaded by connect() before the I/O thread starts; the other transports never read them.
    TlsFiles tlsFiles;

    // Called on the delivery thread with each message the broker sends.
    std::function<void(std::string topic, std::string payload)> onMessage;
    // Called on the delivery thread with what the session met and went on from: a message
    // handler that threw, incoming packets dropped as too large, results dropped while
    // reconnecting, a fault that cost a connection.
    std::function<void(const Error&)> onProblem;
    // Called on the delivery thread, at most once, when the I/O thread has failed for good: the
    // session then neither receives nor sends any more, so the owner must end the process.
    std::function<void(const Error&)> onFatal;
    // Makes the transport of each connection attempt; unset: the one the address names.
    std::function<std::shared_ptr<Transport>(boost::asio::io_context&)> transportFactory;

    std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};
    std::chrono::milliseconds keepAliveCheck{std::chrono::seconds(5)};
    std::chrono::milliseconds pingTimeout{std::chrono::seconds(10)};
    // Bounds one connection attempt as a whole: name lookup, every address, proxy, TLS,
    // WebSocket and the wait for CONNACK.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // How long a publication may wait for the sender to take it.
    std::chrono::milliseconds handOverTimeout{std::chrono::seconds(30)};
    // Bounds of what is kept for the next connection while the client reconnects.
    size_t maxKeptPublications = 1000;
    size_t maxKeptBytes = 8u << 20;
    // An incoming packet larger than this (fixed header included) is read through and dropped;
    // the connection stays.
    size_t maxPacketBytes = 16u << 20;
    // Messages read but not yet handed to onMessage, in bytes: past it (a handler slower than the
    // broker's flood) a message is dropped, counted and reported. One message always fits.
    size_t maxWaitingMessageBytes = 64u << 20;
};

// The options of a session with the broker at mqttUrl, for whoever logs in to it (the agent as
// its device, korvanectl as the operator): the address, the SOCKS5 proxy the environment names
// for it, the CONNECT credentials and the TLS files; callbacks and bounds are the caller's. Fails
// with the client's own texts ("no servers defined to connect to", "unknown protocol", a proxy
// address that cannot be used) and for a certificate without its key or a key without its
// certificate, whatever the transport: the same settings may meet a TLS broker tomorrow.
Expected<SessionOptions> sessionOptionsFor(std::string_view mqttUrl, const std::string& user,
                                           const std::string& password, TlsFiles tlsFiles, const Environment& env);

}  // namespace korvane::mqtt
