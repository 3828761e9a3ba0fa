// An MQTT 3.1.1 client session (falling back to 3.1) that keeps itself connected.
//
// Threading rule: one I/O thread ("mqtt-io") owns the connection and every bit of session
// state; it waits on nothing but the network and its timers and never calls the owner. The
// public members may be called from any thread and only post work to it or wait for its
// answer. A second thread, the delivery thread ("mqtt-delivery"), calls every callback of
// SessionOptions: onMessage for one message at a time in arrival order, and onProblem and
// onFatal with what the I/O thread hands it, so a slow handler or a slow log never delays the
// keep-alive or the reading of packets.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "messaging/mqtt/address.hpp"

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

// The outcome of one SUBSCRIBE: done when the SUBACK arrives (whatever its return codes) or
// when the connection is lost first.
class SubscribeToken {
public:
    MaybeError wait();
    // As wait(), for a caller that cannot wait longer: "subscribe was broken by timeout" once
    // deadline passes without an outcome (a broker may keep the connection and never answer).
    MaybeError waitUntil(std::chrono::steady_clock::time_point deadline);
    void complete(MaybeError outcome);

private:
    struct State;
    std::shared_ptr<State> state_ = makeState();
    static std::shared_ptr<State> makeState();
};

class Session {
public:
    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Makes the first connection, 3.1.1 first and 3.1 once when the broker refuses that or
    // closes the connection, and waits for its outcome. A failure is final: the session does
    // not retry it. After success the session reconnects by itself whenever the connection is
    // lost.
    MaybeError connect();

    // Replaces onMessage; messages delivered from then on go to handler.
    void setMessageHandler(std::function<void(std::string topic, std::string payload)> handler);

    // Subscribes now and again after every reconnection (the broker keeps no session).
    std::shared_ptr<SubscribeToken> subscribe(std::string filter, uint8_t qos);

    // QoS 0, no retain. Connected: waits until the packet is written ("publish was broken by
    // timeout" when the sender does not take it within handOverTimeout). Reconnecting: kept
    // for the next connection and reported as done. Never connected: "not Connected".
    MaybeError publish(std::string_view topic, std::string_view payload);

    // The protocol level the broker accepted (4 or 3); 0 before the first connection.
    uint8_t protocolLevel() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::mqtt
