// What waits to be written: while connected, the packets the writer has not taken yet; while
// the session reconnects, the outage queue, the publications kept for the next connection
// within maxKeptPublications and maxKeptBytes, the oldest dropped first past them.
//
// Threading rule: the queue belongs to the I/O thread. Only a publication's PublishWaiter is
// shared, with the publishing thread that waits on it; the queue answers it (written, or kept
// for later) and forgets it once answered, so a publisher never waits for an outage to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvane::mqtt {

// What a publishing thread waits on while the I/O thread handles its packet.
class PublishWaiter {
public:
    enum class Stage { Queued, Taken, Written, Kept, Withdrawn };

    // Called by the publishing thread: "publish was broken by timeout" when the writer has not
    // taken the packet within handOver (the packet is then withdrawn); otherwise waits until it
    // is written or kept.
    MaybeError await(std::chrono::milliseconds handOver);
    // Called by the writer: false when the publisher has given up on it.
    bool take();
    bool withdrawn();
    void finish(Stage stage);

private:
    bool set(Stage stage, bool onlyIfQueued);

    std::mutex mutex_;
    std::condition_variable changed_;
    Stage stage_ = Stage::Queued;
};

struct Outgoing {
    std::string bytes;
    bool isPublication = false;            // kept across a reconnection; control packets are not
    std::shared_ptr<PublishWaiter> waiter;  // absent once the publisher has its answer
};

class OutgoingQueue {
public:
    // onDropped hears, on the I/O thread, how many of the oldest kept publications the bounds
    // have just cost.
    OutgoingQueue(size_t maxKeptPublications, size_t maxKeptBytes, std::function<void(size_t)> onDropped);

    bool empty() const { return items_.empty(); }

    // Connected: after everything that waits already.
    void push(Outgoing item);
    // Reconnecting: held for the next connection, and the publisher told it is done.
    void keep(Outgoing item);
    // The connection is gone: control packets are dropped (the next connection sends its own)
    // and so are publications whose publisher was told of a timeout; the rest is kept.
    void keepPublications();
    // From the front, until batch reaches maxBytes; a publication withdrawn by its publisher is
    // skipped. The items taken go to inFlight, in order.
    void takeBatch(size_t maxBytes, std::string& batch, std::vector<Outgoing>& inFlight);
    // Publications of a write that did not complete go back to the front, ahead of later ones,
    // their publishers told they are kept; counted against the bounds unless connected.
    void returnUnwritten(std::vector<Outgoing>& inFlight, bool connected);
    // A new connection: what was kept leaves the bounds and the queue; the caller sends what
    // must go first and then pushes it back.
    std::deque<Outgoing> takeKept();

private:
    void trimKept();

    std::deque<Outgoing> items_;
    size_t maxKeptPublications_;
    size_t maxKeptBytes_;
    std::function<void(size_t)> onDropped_;
    size_t keptPublications_ = 0;
    size_t keptBytes_ = 0;
};

}  // namespace korvane::mqtt
