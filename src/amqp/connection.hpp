// The AMQP connection object behind amqp/amqp.hpp, for its own sources and tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "amqp/amqp.hpp"
#include "amqp/wire.hpp"
#include "common/error.hpp"

namespace korvane::amqp {

// What the consumer does with one delivery's whole body.
using DeliveryHandler = std::function<void(std::string_view body)>;

// Logs one delivery's body: "Finish: %s\n" on the Info logger or "Unmarshal Error: %v\n" on
// the Error logger.
void logDelivery(std::string_view body);

// The consumer thread is a boundary: whatever the handling of one delivery throws (out of memory
// included) is logged on the Error logger as "AMQP delivery Error: %v\n", the rest of that
// delivery is read through, and the consumer goes on with the next one; a failure outside any
// delivery is logged as "AMQP consumer Error: %v\n" and ends the consumer as a lost connection
// would. A delivery whose header announces more than maxDeliveryBytes is read
// through without being kept and logged as too large; the consumer goes on.
class AmqpConnection {
public:
    // handleDelivery is logDelivery in the agent; tests hand in their own.
    AmqpConnection(std::unique_ptr<Wire> wire, size_t maxDeliveryBytes, DeliveryHandler handleDelivery = logDelivery);
    // Only tests destroy a connection: the agent's lives as long as the process.
    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    MaybeError openChannel();
    void consume(const std::string& queue, const std::string& consumerTag);
    MaybeError startConsumer();
    void closeChannel();

private:
    enum class Next { Continue, Stop };
    struct PendingDelivery {
        bool logIt = false;
        bool tooLarge = false;             // read through without being kept
        std::optional<uint64_t> bodySize;  // known once the content header arrived
        uint64_t received = 0;
        std::string body;
    };

    void runConsumer();
    void consumerLoop();
    void closeAndAwait();
    Next handleFrameGuarded(const amqp_frame_t& frame);
    Next handleFrame(const amqp_frame_t& frame);
    Next handleChannelMethod(const amqp_method_t& method);
    Next handleConnectionMethod(const amqp_method_t& method);
    void collectContent(const amqp_frame_t& frame);
    void completeDelivery(PendingDelivery delivery);

    std::unique_ptr<Wire> wire_;
    size_t maxDeliveryBytes_;
    DeliveryHandler handleDelivery_;
    std::thread consumer_;
    // Owned by whichever thread drives the connection (see the threading rule).
    bool channelOpen_ = false;
    bool streaming_ = false;
    bool closing_ = false;
    std::optional<PendingDelivery> pending_;
};

inline constexpr amqp_channel_t kConsumerChannel = 1;
inline constexpr const char* kConsumerThreadName = "amqp-consumer";

// "ctag-" + invocationPath + "-" + sequence, shortened to the 255 bytes a consumer tag may have
// by dropping the start of the path, whose end (the program's name) says the most.
std::string consumerTag(std::string_view invocationPath, unsigned long long sequence);

}  // namespace korvane::amqp
