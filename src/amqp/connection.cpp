#include "amqp/connection.hpp"

#include <amqp_framing.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "amqp/delivery.hpp"
#include "amqp/handshake.hpp"
#include "runtime/log.hpp"

namespace korvane::amqp {

namespace {

bool isMethod(const amqp_frame_t& frame, amqp_method_number_t id) {
    return frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == id;
}

}  // namespace

std::string consumerTag(std::string_view invocationPath, unsigned long long sequence) {
    constexpr size_t kMaxTag = 255;
    const std::string prefix = "ctag-", suffix = "-" + std::to_string(sequence);
    const size_t room = kMaxTag - prefix.size() - suffix.size();
    if (invocationPath.size() > room) {
        size_t cut = invocationPath.size() - room;
        // Never start inside a UTF-8 sequence.
        while (cut < invocationPath.size() && (static_cast<unsigned char>(invocationPath[cut]) & 0xC0) == 0x80) ++cut;
        invocationPath.remove_prefix(cut);
    }
    return prefix + std::string(invocationPath) + suffix;
}

void logDelivery(std::string_view body) {
    try {
        auto text = describeDelivery(body);
        if (text) procLog.Info.Printf("Finish: %s\n", *text);
        else procLog.Error.Printf("Unmarshal Error: %v\n", text.error());
    } catch (const std::exception& e) {
        // Out of memory for one huge body must not end the consumer.
        procLog.Error.Printf("Unmarshal Error: %v\n", e.what());
    }
}

AmqpConnection::AmqpConnection(std::unique_ptr<Wire> wire, size_t maxDeliveryBytes, DeliveryHandler handleDelivery)
    : wire_(std::move(wire)), maxDeliveryBytes_(maxDeliveryBytes), handleDelivery_(std::move(handleDelivery)) {}

AmqpConnection::~AmqpConnection() {
    if (consumer_.joinable()) {
        wire_->wake();
        consumer_.join();
    }
}

MaybeError AmqpConnection::openChannel() {
    amqp_channel_open_t request{amqp_empty_bytes};
    if (auto failure = wire_->sendMethod(kConsumerChannel, AMQP_CHANNEL_OPEN_METHOD, &request))
        return failure->wrap("amqp: channel.open");
    for (;;) {
        FrameWait got = wire_->next(std::nullopt, false);
        if (got.end != WaitEnd::Frame) return got.error.wrap("amqp: channel.open");
        const amqp_frame_t& frame = got.frame;
        MaybeError failure;
        bool done = false;
        if (frame.channel == 0 && isMethod(frame, AMQP_CONNECTION_CLOSE_METHOD)) {
            amqp_connection_close_ok_t ok{};
            (void)wire_->sendMethod(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            failure = Error{"amqp: the broker closed the connection: " + closeReason(frame.payload.method)};
        } else if (frame.channel == kConsumerChannel && isMethod(frame, AMQP_CHANNEL_CLOSE_METHOD)) {
            amqp_channel_close_ok_t ok{};
            (void)wire_->sendMethod(kConsumerChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            failure = Error{"amqp: the broker closed the channel: " + closeReason(frame.payload.method)};
        } else if (frame.channel == kConsumerChannel && isMethod(frame, AMQP_CHANNEL_OPEN_OK_METHOD)) {
            channelOpen_ = done = true;
        }
        wire_->release(frame.channel);
        if (failure) return failure;
        if (done) return std::nullopt;
    }
}

void AmqpConnection::consume(const std::string& queue, const std::string& consumerTag) {
    amqp_basic_consume_t request{};
    request.queue = amqp_cstring_bytes(queue.c_str());
    request.consumer_tag = amqp_cstring_bytes(consumerTag.c_str());
    request.no_local = 0;
    request.no_ack = 1;
    request.exclusive = 0;
    request.nowait = 0;
    request.arguments = amqp_empty_table;
    // The answer, consume-ok or a refusal, reaches the consumer thread. A failed send means a
    // lost connection, which the consumer thread finds on its first wait.
    if (!wire_->sendMethod(kConsumerChannel, AMQP_BASIC_CONSUME_METHOD, &request)) streaming_ = true;
}

MaybeError AmqpConnection::startConsumer() {
    try {
        consumer_ = std::thread([this] { runConsumer(); });
    } catch (const std::system_error& e) {
        return Error{std::string("amqp: consumer thread: ") + e.what()};
    }
    return std::nullopt;
}

void AmqpConnection::closeChannel() {
    if (consumer_.joinable()) {
        wire_->wake();
        consumer_.join();
        return;
    }
    // No consumer thread: this thread still drives the connection.
    closeAndAwait();
}

namespace {

constexpr std::string_view kDeliveryFailure = "AMQP delivery Error: %v\n";
constexpr std::string_view kConsumerFailure = "AMQP consumer Error: %v\n";

// Logging itself may fail for want of memory; nothing is left to report that to.
void logFailure(std::string_view format, std::string_view what) noexcept {
    try {
        procLog.Error.Printf(format, what);
    } catch (...) {
    }
}

}  // namespace

void AmqpConnection::runConsumer() {
    // Named, so that the consumer shows in ps and a debugger, and tests see when it has ended.
    pthread_setname_np(pthread_self(), kConsumerThreadName);
    // The thread's boundary: what escapes the loop (a failure outside any one delivery) ends the
    // consumer as a lost connection would, never the agent.
    try {
        consumerLoop();
    } catch (const std::exception& e) {
        logFailure(kConsumerFailure, e.what());
    } catch (...) {
        logFailure(kConsumerFailure, "unknown exception");
    }
}

void AmqpConnection::consumerLoop() {
    procLog.Info.Printf("AMQP!!!");
    for (;;) {
        FrameWait got = wire_->next(std::nullopt, true);
        if (got.end == WaitEnd::Woken) return closeAndAwait();
        if (got.end != WaitEnd::Frame) return;  // the connection is gone: the stream ends silently
        Next next = handleFrameGuarded(got.frame);
        wire_->release(got.frame.channel);
        if (next == Next::Stop) return;
    }
}

void AmqpConnection::closeAndAwait() {
    if (!channelOpen_) return;
    closing_ = true;
    amqp_channel_close_t request{200, amqp_empty_bytes, 0, 0};
    if (wire_->sendMethod(kConsumerChannel, AMQP_CHANNEL_CLOSE_METHOD, &request)) return;
    for (;;) {
        FrameWait got = wire_->next(std::nullopt, false);
        if (got.end != WaitEnd::Frame) return;
        Next next = handleFrameGuarded(got.frame);
        wire_->release(got.frame.channel);
        if (next == Next::Stop || !channelOpen_) return;
    }
}

AmqpConnection::Next AmqpConnection::handleFrameGuarded(const amqp_frame_t& frame) {
    try {
        return handleFrame(frame);
    } catch (const std::exception& e) {
        logFailure(kDeliveryFailure, e.what());
    } catch (...) {
        logFailure(kDeliveryFailure, "unknown exception");
    }
    // The rest of the delivery whose handling failed is read through and dropped.
    if (pending_) {
        pending_->logIt = false;
        pending_->body = std::string();
    }
    return Next::Continue;
}

AmqpConnection::Next AmqpConnection::handleFrame(const amqp_frame_t& frame) {
    if (frame.channel == 0)
        return frame.frame_type == AMQP_FRAME_METHOD ? handleConnectionMethod(frame.payload.method) : Next::Continue;
    if (frame.channel != kConsumerChannel) return Next::Continue;
    if (frame.frame_type == AMQP_FRAME_METHOD) return handleChannelMethod(frame.payload.method);
    collectContent(frame);
    return Next::Continue;
}

AmqpConnection::Next AmqpConnection::handleConnectionMethod(const amqp_method_t& method) {
    // connection.blocked and unblocked concern publishers only.
    if (method.id != AMQP_CONNECTION_CLOSE_METHOD) return Next::Continue;
    amqp_connection_close_ok_t ok{};
    (void)wire_->sendMethod(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    channelOpen_ = streaming_ = false;
    return Next::Stop;
}

AmqpConnection::Next AmqpConnection::handleChannelMethod(const amqp_method_t& method) {
    switch (method.id) {
        case AMQP_BASIC_DELIVER_METHOD:
            // Deliveries that arrive while the channel closes are not logged: the stop's own
            // line stays the last one.
            pending_ = PendingDelivery{streaming_ && !closing_, false, std::nullopt, 0, {}};
            return Next::Continue;
        case AMQP_BASIC_CANCEL_METHOD:  // the queue was deleted, for instance
            streaming_ = false;
            pending_.reset();
            return Next::Continue;
        case AMQP_CHANNEL_CLOSE_METHOD: {
            amqp_channel_close_ok_t ok{};
            bool sent = !wire_->sendMethod(kConsumerChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            channelOpen_ = streaming_ = false;
            pending_.reset();
            return sent ? Next::Continue : Next::Stop;
        }
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
            channelOpen_ = streaming_ = false;
            return Next::Continue;
        case AMQP_CHANNEL_FLOW_METHOD: {
            amqp_channel_flow_ok_t ok{static_cast<amqp_channel_flow_t*>(method.decoded)->active};
            return wire_->sendMethod(kConsumerChannel, AMQP_CHANNEL_FLOW_OK_METHOD, &ok) ? Next::Stop : Next::Continue;
        }
        default:  // consume-ok and whatever else the channel may say
            return Next::Continue;
    }
}

void AmqpConnection::collectContent(const amqp_frame_t& frame) {
    if (!pending_) return;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
        pending_->bodySize = frame.payload.properties.body_size;
        pending_->tooLarge = *pending_->bodySize > maxDeliveryBytes_;
    } else if (frame.frame_type == AMQP_FRAME_BODY && pending_->bodySize) {
        // rabbitmq-c hands over one body frame at a time (at most the negotiated frame_max), so
        // a delivery past the bound is only counted, never held.
        const amqp_bytes_t& part = frame.payload.body_fragment;
        pending_->received += part.len;
        if (pending_->logIt && !pending_->tooLarge) pending_->body.append(static_cast<const char*>(part.bytes), part.len);
    } else {
        return;
    }
    // A delivery ends when its body frames add up to the size its header announced; skipped
    // deliveries are read to their end all the same.
    if (pending_->received < *pending_->bodySize) return;
    PendingDelivery delivery = std::move(*pending_);
    pending_.reset();
    completeDelivery(std::move(delivery));
}

void AmqpConnection::completeDelivery(PendingDelivery delivery) {
    if (!delivery.logIt) return;
    if (delivery.tooLarge) {
        procLog.Error.Printf("AMQP delivery too large: %s bytes, over the bound of %s bytes\n",
                             std::to_string(*delivery.bodySize), std::to_string(maxDeliveryBytes_));
        return;
    }
    handleDelivery_(delivery.body);
}

}  // namespace korvane::amqp
