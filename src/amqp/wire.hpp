// One AMQP 0-9-1 connection as the agent drives it: a rabbitmq-c connection state on a TCP
// socket we open ourselves, frame waits that service heartbeats, and a wake-up that another
// thread may trigger.
//
// rabbitmq-c is told the heartbeat is 0 and never times anything out by itself; the Wire sends
// a heartbeat frame after one interval without sending, and gives the connection up after
// three intervals without receiving anything, on every wait, also in the middle of a delivery.
//
// Not thread-safe: one thread at a time drives a Wire. wake() is the one exception.
#pragma once

#include <amqp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace korvane::amqp {

using Clock = std::chrono::steady_clock;

enum class WaitEnd {
    Frame,    // a frame arrived
    Woken,    // wake() was called (only for waits that watch it)
    Expired,  // the wait's deadline passed
    Lost,     // the connection failed: closed, reset, or silent for three heartbeat intervals
};

struct FrameWait {
    WaitEnd end = WaitEnd::Lost;
    amqp_frame_t frame{};  // when end is Frame; its memory is the connection's until release()
    Error error;           // why, when Lost or Expired
};

class Wire {
public:
    // TCP connection to host:port, bounded by deadline across every address the name has.
    static Expected<std::unique_ptr<Wire>> connect(const std::string& host, const std::string& port,
                                                   Clock::time_point deadline);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    MaybeError sendProtocolHeader();
    MaybeError sendMethod(amqp_channel_t channel, amqp_method_number_t id, void* method);

    // Waits for the next frame until deadline (none: without limit). Heartbeat frames never
    // come out; they only count as something received.
    FrameWait next(std::optional<Clock::time_point> deadline, bool watchWake);

    // Frees what the frames handled so far on channel hold.
    void release(amqp_channel_t channel);

    // Sizes rabbitmq-c's buffers for frameMax and starts heartbeats (0: none) from now on.
    // frameMax bounds what one frame makes rabbitmq-c hold: its outbound buffer is that size,
    // and an incoming frame announcing more is refused as bad data, which loses the connection.
    MaybeError tune(int channelMax, int frameMax, int heartbeatSeconds);

    // Makes a wait with watchWake end with Woken, now or at its next start. Safe from any thread.
    void wake();

    amqp_connection_state_t state() const { return state_; }
    int heartbeatSeconds() const { return heartbeat_; }

private:
    Wire() = default;
    FrameWait takeFrame();
    MaybeError keepAlive(Clock::time_point now, Clock::time_point& pollUntil);

    amqp_connection_state_t state_ = nullptr;
    int socket_ = -1;  // owned by rabbitmq-c's socket object once handed over
    int wakeFd_ = -1;
    int heartbeat_ = 0;
    Clock::time_point lastSent_{};
    Clock::time_point lastReceived_{};
};

// The text of a rabbitmq-c status code.
std::string statusText(int status);

// The bytes of a frame field as text.
std::string bytesText(amqp_bytes_t bytes);

// "<reply code> <reply text>" of a decoded connection.close or channel.close method.
std::string closeReason(const amqp_method_t& method);

}  // namespace korvane::amqp
