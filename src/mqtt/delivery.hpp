// The delivery thread ("mqtt-delivery") and what waits for it: the messages read but not yet
// handed to the message handler, within maxWaitingMessageBytes, and what the I/O thread met and
// went on from, counted or as fixed-size text.
//
// Threading rule: the I/O thread hands things over through the members marked for it, which
// only take the mutex to append or count and never wait for the owner's callbacks, which may log
// to a disk. The delivery thread alone calls those callbacks, one at a time: onMessage for one
// message at a time in arrival order, onProblem and onFatal for what was handed over.
// setHandler may be called from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mqtt/codec.hpp"
#include "mqtt/session_options.hpp"

namespace korvane::mqtt {

// The start of the error that ends the session for good.
inline constexpr const char* kStopped = "MQTT client stopped: ";

// An exception's text, copied out on the thread that caught it into room of its own, so that
// handing it to another thread needs no allocation and shares no exception object.
class FaultText {
public:
    FaultText() = default;
    explicit FaultText(const std::exception_ptr& thrown) noexcept;
    explicit operator bool() const { return present_; }
    std::string str() const { return text_.data(); }

private:
    std::array<char, 128> text_{};
    bool present_ = false;
};

class Delivery {
public:
    using Handler = std::function<void(std::string topic, std::string payload)>;

    // Takes onMessage, onProblem, onFatal and the bounds its reports name from options, which
    // must outlive it.
    explicit Delivery(const SessionOptions& options);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    void start();
    // Ends the thread once the turn in progress is over; what still waits is never delivered.
    void stop();
    void setHandler(Handler handler);

    // I/O thread. One message always fits, however large; past the bound it is dropped and
    // counted instead.
    void messageArrived(std::string topic, std::string payload);
    void oversizedDropped(PacketReader::Dropped dropped);
    void publicationsDropped(size_t count);
    void servingFault(const FaultText& fault);
    // Only the first fatal fault is reported: after it the session does nothing more.
    void fatal(const FaultText& fault);
    // Called by the delivery thread after its next turn (the watchdog's proof of life); one
    // waits at a time, a later one replacing it.
    void tick(std::function<void()> tick);

private:
    using Message = std::pair<std::string, std::string>;

    // What went wrong since the delivery thread last looked.
    struct Notices {
        size_t droppedMessages = 0;
        size_t droppedPublications = 0;
        PacketReader::Dropped oversized;
        FaultText servingFault;
        FaultText fatal;
        std::function<void()> tick;

        bool any() const;
    };

    // What the delivery thread takes in one turn: every notice, and at most one message.
    struct Turn {
        Notices notices;
        std::optional<Message> message;
        std::shared_ptr<const Handler> handle;
    };

    void loop();
    bool takeTurn(Turn& turn);
    void report(const Notices& notices) const;
    void handle(Turn& turn) const;

    const SessionOptions& options_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Under mutex_.
    std::deque<Message> messages_;
    size_t messageBytes_ = 0;  // topics and payloads in messages_
    Notices notices_;
    bool stopping_ = false;
    std::shared_ptr<const Handler> handler_;
};

}  // namespace korvane::mqtt
