// Making connections: one attempt under the connect deadline, the first connection with its
// fallback from MQTT 3.1.1 to 3.1, and the reconnection loop with its waits between attempts.
//
// Threading rule: the connector belongs to the I/O thread, where its coroutines run; only
// level() may be read from any thread, and useTls() is called before the I/O thread starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"
#include "mqtt/address.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/session_options.hpp"
#include "mqtt/transport.hpp"

namespace korvane::mqtt {

// How much one read from a connection takes at most.
inline constexpr size_t kReadBytes = 16 * 1024;

// A connection that has passed CONNACK, with whatever bytes followed it.
struct Connection {
    std::shared_ptr<Transport> transport;
    PacketReader reader;
};

class Connector {
public:
    // options must outlive the connector.
    Connector(asio::io_context& io, const SessionOptions& options);

    // The context of the TLS transports; the others need none.
    void useTls(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }

    // 3.1.1 first, and 3.1 once when the broker refuses that or closes the connection on it.
    // The level that succeeds is the one every later attempt uses.
    asio::awaitable<Expected<Connection>> first();
    // After a loss: waits as ReconnectTiming says, then tries until an attempt succeeds.
    asio::awaitable<Connection> again();

    // The protocol level the broker accepted (4 or 3); 0 before the first connection.
    uint8_t level() const { return level_; }

private:
    struct AttemptFailure;
    struct AttemptRace;

    std::shared_ptr<Transport> newTransport();
    asio::awaitable<Expected<Connection>> attempt(uint8_t protocolLevel, AttemptFailure& failure);
    asio::awaitable<void> handshake(std::shared_ptr<Transport> opened, uint8_t protocolLevel,
                                    std::shared_ptr<AttemptRace> race);
    asio::awaitable<void> sleep(ReconnectTiming::Duration wait);

    asio::io_context& io_;
    const SessionOptions& options_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::atomic<uint8_t> level_{0};
    ReconnectTiming timing_;
};

}  // namespace korvane::mqtt
