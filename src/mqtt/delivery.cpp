/*
 * Hands messages, drop counts and fault texts to one thread that runs the owner's callbacks.
 * Producers lock mutex_, append to messages_ or merge into notices_, and signal ready_. Each turn
 * of the loop takes the gathered notices and at most one message under that lock, then reports,
 * handles and ticks with it released, so a slow callback holds up no producer. Destruction goes
 * through stop(), which joins the thread before the members it uses disappear.
 */
#include "mqtt/delivery.hpp"

#include <pthread.h>

#include <cstring>

namespace korvane::mqtt {

namespace {

std::string droppedPublicationsText(size_t count, const SessionOptions& options) {
    // The shift rounds down to whole MiB: a bound of 1,572,864 bytes is shown as 1 MiB.
    return std::to_string(count) + (count == 1 ? " result" : " results") +
           " dropped while reconnecting: more than " + std::to_string(options.maxKeptPublications) +
           " results or " + std::to_string(options.maxKeptBytes >> 20) + " MiB waiting";
}

std::string droppedMessagesText(size_t count, const SessionOptions& options) {
    return std::to_string(count) + (count == 1 ? " incoming message" : " incoming messages") +
           " dropped: more than " + std::to_string(options.maxWaitingMessageBytes) +
           " bytes waiting for the message handler";
}

std::string oversizedText(const PacketReader::Dropped& dropped, size_t bound) {
    const std::string limit = ": larger than the " + std::to_string(bound) + " bytes allowed";
    if (dropped.count == 1)
        return "incoming MQTT packet of " + std::to_string(dropped.lastBytes) + " bytes dropped" + limit;
    return std::to_string(dropped.count) + " incoming MQTT packets dropped, the last of " +
           std::to_string(dropped.lastBytes) + " bytes" + limit;
}

// The owner's callbacks may fail too (a log line that cannot be built); that must not end the
// delivery thread, and there is nobody left to tell.
template <class Describe>
void call(const std::function<void(const Error&)>& callback, const Describe& describe) {
    if (!callback) return;
    try {
        // The text is built inside the try as well, so a failed allocation in describe is
        // swallowed like a throwing callback.
        callback(describe());
    } catch (...) {
    }
}

}  // namespace

FaultText::FaultText(const std::exception_ptr& thrown) noexcept : present_(true) {
    // Copies at most 127 characters; the last byte stays zero from the member's initialiser, so a
    // longer text is cut but still terminated. present_ is set even for an empty text, which keeps
    // a fault without words distinct from no fault.
    std::strncpy(text_.data(), exceptionWhat(thrown), text_.size() - 1);
}

// Part of the wait condition in takeTurn: a notice not tested here would sit unreported until
// something else woke the thread.
bool Delivery::Notices::any() const {
    return droppedMessages != 0 || droppedPublications != 0 || oversized.count != 0 || servingFault || fatal ||
           tick != nullptr;
}

Delivery::Delivery(const SessionOptions& options)
    : options_(options), handler_(std::make_shared<const Handler>(options.onMessage)) {}

Delivery::~Delivery() { stop(); }

void Delivery::start() {
    thread_ = std::thread([this] { loop(); });
}

void Delivery::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the thread cannot miss it between testing its condition and
        // going to sleep. The join comes after the lock is released, because the loop needs the
        // mutex to see the flag.
        stopping_ = true;
        ready_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void Delivery::setHandler(Handler handler) {
    auto replacement = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mutex_);
    // A turn already begun holds its own reference to the previous handler, so that one may still
    // be running after this returns.
    handler_ = std::move(replacement);
}

void Delivery::messageArrived(std::string topic, std::string payload) {
    const size_t bytes = topic.size() + payload.size();
    std::lock_guard lock(mutex_);
    // The newcomer is dropped, not the oldest. With a bound of 100 and 60 bytes waiting, a message
    // of 50 is refused (110 > 100), while one of 500 is accepted into an empty queue.
    if (!messages_.empty() && messageBytes_ + bytes > options_.maxWaitingMessageBytes) {
        ++notices_.droppedMessages;
    } else {
        messages_.emplace_back(std::move(topic), std::move(payload));
        messageBytes_ += bytes;
    }
    ready_.notify_one();
}

void Delivery::oversizedDropped(PacketReader::Dropped dropped) {
    if (dropped.count == 0) return;
    std::lock_guard lock(mutex_);
    // Drops between two turns merge into one report: 2 and then 1 become a count of 3 with the
    // size of the latest.
    notices_.oversized.count += dropped.count;
    notices_.oversized.lastBytes = dropped.lastBytes;
    ready_.notify_one();
}

void Delivery::publicationsDropped(size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    notices_.droppedPublications += count;
    ready_.notify_one();
}

void Delivery::servingFault(const FaultText& fault) {
    std::lock_guard lock(mutex_);
    // Unlike fatal, a newer fault replaces one not yet reported.
    notices_.servingFault = fault;
    ready_.notify_one();
}

void Delivery::fatal(const FaultText& fault) {
    std::lock_guard lock(mutex_);
    if (!notices_.fatal) notices_.fatal = fault;
    ready_.notify_one();
}

void Delivery::tick(std::function<void()> tick) {
    std::lock_guard lock(mutex_);
    notices_.tick = std::move(tick);
    ready_.notify_one();
}

// The thread's body is a boundary: whatever goes wrong in one turn, the next one comes.
void Delivery::loop() {
    pthread_setname_np(pthread_self(), "mqtt-delivery");
    for (;;) {
        try {
            Turn turn;
            if (!takeTurn(turn)) return;
            report(turn.notices);
            handle(turn);
            // Last, so that a tick comes back only from a turn that ended.
            if (turn.notices.tick) turn.notices.tick();
        } catch (...) {
        }
    }
}

// False once the session stops.
bool Delivery::takeTurn(Turn& turn) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopping_ || !messages_.empty() || notices_.any(); });
    // Tested before anything is taken, so stopping wins over waiting messages.
    if (stopping_) return false;
    turn.notices = std::exchange(notices_, Notices{});
    if (!messages_.empty()) {
        turn.message = std::move(messages_.front());
        messages_.pop_front();
        // Subtracts the sizes messageArrived added; the strings must still be whole here, before
        // handle moves them out.
        messageBytes_ -= turn.message->first.size() + turn.message->second.size();
    }
    turn.handle = handler_;
    return true;
}

void Delivery::report(const Notices& notices) const {
    if (notices.servingFault)
        call(options_.onProblem, [&] {
            return Error{"MQTT connection dropped after a fault, reconnecting: " + notices.servingFault.str()};
        });
    if (notices.oversized.count > 0)
        call(options_.onProblem, [&] { return Error{oversizedText(notices.oversized, options_.maxPacketBytes)}; });
    if (notices.droppedMessages > 0)
        call(options_.onProblem, [&] { return Error{droppedMessagesText(notices.droppedMessages, options_)}; });
    if (notices.droppedPublications > 0)
        call(options_.onProblem,
             [&] { return Error{droppedPublicationsText(notices.droppedPublications, options_)}; });
    if (notices.fatal) call(options_.onFatal, [&] { return Error{kStopped + notices.fatal.str()}; });
}

void Delivery::handle(Turn& turn) const {
    // A message is discarded silently when no handler is set, whether the pointer or the function
    // it holds is empty.
    if (!turn.message || !turn.handle || !*turn.handle) return;
    std::exception_ptr thrown;
    try {
        (*turn.handle)(std::move(turn.message->first), std::move(turn.message->second));
    } catch (...) {
        // Caught here, not in loop, so that the failure is reported and the turn's tick still
        // runs.
        thrown = std::current_exception();
    }
    if (thrown) call(options_.onProblem, [&] { return Error{"message handler failed: " + exceptionText(thrown)}; });
}

}  // namespace korvane::mqtt
