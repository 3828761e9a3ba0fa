// Messaging: the AMQP consumer. One connection to the second broker, one channel on it, and
// one consumer of a queue whose deliveries are decoded and logged, nothing more.
//
// Threading rule: rabbitmq-c connections are not thread-safe, so exactly one thread drives the
// connection at any time. The main thread dials, opens the channel and sends the consume
// request; from the moment startConsumer returns, the consumer thread alone touches the
// connection (frames, heartbeats, the channel close). The main thread then only asks it, in
// closeAmqpChannel, to close the channel, and waits for it to finish. The consumer thread
// shares nothing else with the rest of the agent but the loggers.
//
// Start-up (agent/main.cpp):
//   auto amqpConn = connectToAmqp(consumerSettings);  // step 10
//   auto amqpCh = openAmqpChannel(**amqpConn);      // step 11
//   auto msgs = consumeQueue(*amqpCh, "nifi");      // step 12
//   startConsumer(msgs);
// Shutdown: closeAmqpChannel(*amqpCh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace korvane::amqp {

// The broker, the login and the bounds, from the process settings: the caller reads them, this
// transport never does.
struct ConsumerSettings {
    std::string hostPort;  // host:port
    std::string user;
    std::string password;
    uint16_t heartbeatSeconds = 10;  // proposed; the broker's if smaller
    // A delivery larger than this is read through unkept and logged as too large.
    size_t maxDeliveryBytes = size_t{16} << 20;
};

// The process's AMQP connection. It is never closed: it ends with the process.
class AmqpConnection;
struct AmqpConnectionDeleter {
    void operator()(AmqpConnection* connection) const;
};
using AmqpConnectionPtr = std::unique_ptr<AmqpConnection, AmqpConnectionDeleter>;

// The channel the consumer uses.
struct AmqpChannel {
    AmqpConnection* connection = nullptr;
};

// The deliveries that answer one consume request.
struct AmqpDeliveries {
    AmqpConnection* connection = nullptr;
};

// Dials the broker named by the settings, as the URL "amqp://user:password@host:port" with user
// and password percent-encoded; PLAIN authentication, virtual host "/", a heartbeat of at most
// heartbeatSeconds, and one 30-second budget over the TCP connect
// and the whole handshake. Logs "Start Comsumer Work" on success and the error's text on the
// Error logger on failure.
Expected<AmqpConnectionPtr> connectToAmqp(const ConsumerSettings& consumerSettings);

// Opens the one channel on amqpConn.
Expected<AmqpChannel> openAmqpChannel(AmqpConnection& amqpConn);

// Sends the consume request for queue: a generated consumer tag ("ctag-", the program's
// invocation path, "-", a sequence number from 1), no-ack, nothing declared. Its answer is not
// waited for here: a refusal only means that no delivery ever arrives.
AmqpDeliveries consumeQueue(AmqpChannel& amqpCh, const std::string& queue);

// Starts the consumer thread on msgs. It logs "AMQP!!!", then each delivery's body as
// "Finish: %s\n" or "Unmarshal Error: %v\n", and ends silently when the stream ends (the
// connection fails, the broker cancels the consumer or closes the channel). A delivery larger
// than the settings' maxDeliveryBytes is read through unkept and logged as too large; a
// delivery whose handling fails (out of memory included) is logged as "AMQP delivery Error:
// %v\n". Either way the consumer goes on with the next delivery.
MaybeError startConsumer(AmqpDeliveries msgs);

// Closes the channel with reply code 200 and waits for the broker's confirmation (or the
// connection's loss); at once when the channel is already closed.
void closeAmqpChannel(AmqpChannel& amqpCh);

}  // namespace korvane::amqp
