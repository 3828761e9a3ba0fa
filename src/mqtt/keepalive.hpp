// When a connection pings the broker and when it is given up: a PINGREQ once nothing has been
// sent or nothing received for the keep-alive interval, looked at every keepAliveCheck, and the
// connection lost when no PINGRESP follows within pingTimeout. Watching the receiving side too
// finds a half-open connection that still takes our writes.
//
// Threading rule: it belongs to the I/O thread, and only reckons: the session's timer wakes it,
// and the session sends the ping or drops the connection.
#pragma once

#include <chrono>
#include <optional>

namespace korvane::mqtt {

class KeepAlive {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { Wait, Ping, GiveUp };

    KeepAlive(std::chrono::milliseconds interval, std::chrono::milliseconds check, std::chrono::milliseconds pingTimeout);

    // A new connection: it counts as having just sent and received, with no ping out.
    void restart(Clock::time_point now);
    void sent(Clock::time_point now) { lastSent_ = now; }
    void received(Clock::time_point now) { lastReceived_ = now; }
    void answered() { pingSentAt_.reset(); }

    // When to look next: the regular check, or the ping's deadline when that comes first.
    Clock::time_point nextCheck(Clock::time_point now) const;
    // What is due at now; a Ping counts as sent at now.
    Step check(Clock::time_point now);

private:
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds check_;
    std::chrono::milliseconds pingTimeout_;
    Clock::time_point lastSent_;
    Clock::time_point lastReceived_;
    std::optional<Clock::time_point> pingSentAt_;
};

}  // namespace korvane::mqtt
