#include "amqp/wire.hpp"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/text.hpp"

namespace korvane::amqp {

std::string statusText(int status) { return amqp_error_string2(status); }

std::string bytesText(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

std::string closeReason(const amqp_method_t& method) {
    // connection.close and channel.close begin with the same two fields.
    static_assert(offsetof(amqp_connection_close_t, reply_code) == offsetof(amqp_channel_close_t, reply_code));
    static_assert(offsetof(amqp_connection_close_t, reply_text) == offsetof(amqp_channel_close_t, reply_text));
    auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
    return std::to_string(close->reply_code) + " " + bytesText(close->reply_text);
}

namespace {

int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when == Clock::time_point::max()) return -1;
    if (when <= now) return 0;
    // Rounded up, so a wait never wakes just before its deadline and spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

MaybeError awaitConnect(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, millisecondsUntil(deadline, Clock::now()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{"poll: " + errnoText(errno)};
        if (n == 0) return Error{"i/o timeout"};
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return Error{"connect: " + errnoText(err)};
        return std::nullopt;
    }
}

// A non-blocking, close-on-exec socket connected to one address; rabbitmq-c expects
// non-blocking sockets and polls them itself.
Expected<int> connectOne(const addrinfo& address, Clock::time_point deadline) {
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) return Error{"socket: " + errnoText(errno)};
    MaybeError failure;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno == EINPROGRESS) failure = awaitConnect(fd, deadline);
        else failure = Error{"connect: " + errnoText(errno)};
    }
    if (failure) {
        ::close(fd);
        return *failure;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Expected<int> connectAny(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return Error{"dial tcp: lookup: " + std::string(rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc))};
    Error last{"dial tcp: no address"};
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto fd = connectOne(*a, deadline);
        if (fd) {
            ::freeaddrinfo(found);
            return *fd;
        }
        last = fd.error().wrap("dial tcp");
        if (Clock::now() >= deadline) break;
    }
    ::freeaddrinfo(found);
    return last;
}

}  // namespace

Expected<std::unique_ptr<Wire>> Wire::connect(const std::string& host, const std::string& port,
                                              Clock::time_point deadline) {
    auto fd = connectAny(host, port, deadline);
    if (!fd) return fd.error();
    std::unique_ptr<Wire> wire(new Wire);
    wire->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wire->state_ = amqp_new_connection();
    amqp_socket_t* socket = wire->state_ ? amqp_tcp_socket_new(wire->state_) : nullptr;
    if (wire->wakeFd_ < 0 || socket == nullptr) {
        ::close(*fd);
        return Error{"amqp: out of resources for a connection"};
    }
    amqp_tcp_socket_set_sockfd(socket, *fd);
    wire->socket_ = *fd;
    wire->lastSent_ = wire->lastReceived_ = Clock::now();
    return wire;
}

Wire::~Wire() {
    if (state_) amqp_destroy_connection(state_);  // closes the socket with it
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

MaybeError Wire::sendProtocolHeader() {
    if (int rc = amqp_send_header(state_); rc != AMQP_STATUS_OK) return Error{statusText(rc)};
    lastSent_ = Clock::now();
    return std::nullopt;
}

MaybeError Wire::sendMethod(amqp_channel_t channel, amqp_method_number_t id, void* method) {
    if (int rc = amqp_send_method(state_, channel, id, method); rc != AMQP_STATUS_OK) return Error{statusText(rc)};
    lastSent_ = Clock::now();
    return std::nullopt;
}

MaybeError Wire::tune(int channelMax, int frameMax, int heartbeatSeconds) {
    // rabbitmq-c keeps no heartbeat of its own: its receive limit is two intervals, ours three.
    if (int rc = amqp_tune_connection(state_, channelMax, frameMax, 0); rc != AMQP_STATUS_OK)
        return Error{statusText(rc)};
    heartbeat_ = heartbeatSeconds;
    lastSent_ = lastReceived_ = Clock::now();
    return std::nullopt;
}

void Wire::release(amqp_channel_t channel) { amqp_maybe_release_buffers_on_channel(state_, channel); }

void Wire::wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

FrameWait Wire::takeFrame() {
    FrameWait got;
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(state_, &got.frame, &now);
    if (rc == AMQP_STATUS_OK) got.end = WaitEnd::Frame;
    else if (rc == AMQP_STATUS_TIMEOUT) got.end = WaitEnd::Expired;  // only part of a frame so far
    else got.error = Error{statusText(rc)};
    return got;
}

MaybeError Wire::keepAlive(Clock::time_point now, Clock::time_point& pollUntil) {
    if (heartbeat_ == 0) return std::nullopt;
    const auto interval = std::chrono::seconds(heartbeat_);
    if (now - lastReceived_ >= 3 * interval)
        return Error{"missed heartbeats: nothing received for " + std::to_string(3 * heartbeat_) + "s"};
    if (now - lastSent_ >= interval) {
        amqp_frame_t heartbeat{};
        heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
        heartbeat.channel = 0;
        if (int rc = amqp_send_frame(state_, &heartbeat); rc != AMQP_STATUS_OK) return Error{statusText(rc)};
        lastSent_ = now;
    }
    pollUntil = std::min({pollUntil, lastSent_ + interval, lastReceived_ + 3 * interval});
    return std::nullopt;
}

FrameWait Wire::next(std::optional<Clock::time_point> deadline, bool watchWake) {
    for (;;) {
        if (amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_)) {
            FrameWait got = takeFrame();
            if (got.end != WaitEnd::Expired) return got;
        }
        const auto now = Clock::now();
        Clock::time_point pollUntil = deadline.value_or(Clock::time_point::max());
        if (auto failure = keepAlive(now, pollUntil)) {
            // The peer learns at once; the descriptor itself stays rabbitmq-c's.
            ::shutdown(socket_, SHUT_RDWR);
            return {WaitEnd::Lost, {}, *failure};
        }
        if (deadline && now >= *deadline) return {WaitEnd::Expired, {}, Error{"i/o timeout"}};

        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, static_cast<short>(watchWake ? POLLIN : 0), 0}};
        int n = ::poll(fds, 2, millisecondsUntil(pollUntil, now));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {WaitEnd::Lost, {}, Error{"poll: " + errnoText(errno)}};
        // A close request wins over a stream of deliveries that never leaves the socket idle.
        if (fds[1].revents & POLLIN) return {WaitEnd::Woken, {}, {}};
        if (fds[0].revents != 0) {
            lastReceived_ = Clock::now();
            FrameWait got = takeFrame();
            if (got.end != WaitEnd::Expired) return got;
        }
    }
}

}  // namespace korvane::amqp
