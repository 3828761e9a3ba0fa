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
#include "mqtt/session_options.hpp"

namespace korvane::mqtt {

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

    // Hands tick to the I/O thread, which hands it on to the delivery thread, which calls it
    // after the turn it is in, connected or not: that tick comes back shows that both threads
    // go on. The watchdog keeps at most one on its way; a second one replaces a first that has
    // not yet reached the delivery thread.
    void passTick(std::function<void()> tick);

    // The protocol level the broker accepted (4 or 3); 0 before the first connection.
    uint8_t protocolLevel() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::mqtt
