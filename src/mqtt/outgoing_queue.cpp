/*
 * Keeps outgoing packets in order and settles what each publisher is told. While connected, push
 * feeds takeBatch; on a loss, returnUnwritten and keepPublications put back and recount what
 * survives. The kept counters matter only during an outage, and takeKept zeroes them.
 */
#include "mqtt/outgoing_queue.hpp"

namespace korvane::mqtt {

MaybeError PublishWaiter::await(std::chrono::milliseconds handOver) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, handOver, [&] { return stage_ != Stage::Queued; })) {
        stage_ = Stage::Withdrawn;
        return Error{"publish was broken by timeout"};
    }
    // No time limit from here: once taken, the packet may already be on its way, so a timeout
    // could be untrue.
    changed_.wait(lock, [&] { return stage_ == Stage::Written || stage_ == Stage::Kept; });
    return std::nullopt;
}

bool PublishWaiter::take() { return set(Stage::Taken, true); }

bool PublishWaiter::withdrawn() {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::Withdrawn;
}

void PublishWaiter::finish(Stage stage) { set(stage, false); }

bool PublishWaiter::set(Stage stage, bool onlyIfQueued) {
    std::lock_guard lock(mutex_);
    // Withdrawn is final, and the mutex lets either the writer's take or the publisher's timeout
    // win, not both.
    if (stage_ == Stage::Withdrawn) return false;
    if (onlyIfQueued && stage_ != Stage::Queued) return false;
    stage_ = stage;
    changed_.notify_all();
    return true;
}

OutgoingQueue::OutgoingQueue(size_t maxKeptPublications, size_t maxKeptBytes, std::function<void(size_t)> onDropped)
    : maxKeptPublications_(maxKeptPublications), maxKeptBytes_(maxKeptBytes), onDropped_(std::move(onDropped)) {}

void OutgoingQueue::push(Outgoing item) { items_.push_back(std::move(item)); }

void OutgoingQueue::keep(Outgoing item) {
    if (item.waiter) item.waiter->finish(PublishWaiter::Stage::Kept);
    item.waiter.reset();
    ++keptPublications_;
    keptBytes_ += item.bytes.size();
    items_.push_back(std::move(item));
    trimKept();
}

void OutgoingQueue::keepPublications() {
    std::deque<Outgoing> kept;
    for (auto& item : items_) {
        // A publisher told of a timeout must not see its result turn up later after all.
        if (item.isPublication && !(item.waiter && item.waiter->withdrawn())) kept.push_back(std::move(item));
    }
    items_.clear();
    // Zeroed first because keep counts each survivor again.
    keptPublications_ = keptBytes_ = 0;
    for (auto& item : kept) keep(std::move(item));
}

void OutgoingQueue::takeBatch(size_t maxBytes, std::string& batch, std::vector<Outgoing>& inFlight) {
    // Size is tested before appending, so a batch may overshoot: at 65,000 of 65,536 bytes, a
    // 2,000-byte item still joins.
    while (!items_.empty() && batch.size() < maxBytes) {
        Outgoing item = std::move(items_.front());
        items_.pop_front();
        if (item.waiter && !item.waiter->take()) continue;
        batch += item.bytes;
        inFlight.push_back(std::move(item));
    }
}

void OutgoingQueue::returnUnwritten(std::vector<Outgoing>& inFlight, bool connected) {
    // Backwards, since each goes to the front: with A, B in flight and C waiting, B then A gives
    // A, B, C.
    for (auto it = inFlight.rbegin(); it != inFlight.rend(); ++it) {
        if (!it->isPublication) continue;
        if (it->waiter) it->waiter->finish(PublishWaiter::Stage::Kept);
        it->waiter.reset();
        items_.push_front(std::move(*it));
        // While still connected they stay uncounted; keepPublications counts them if this
        // connection is then lost.
        if (!connected) {
            ++keptPublications_;
            keptBytes_ += items_.front().bytes.size();
        }
    }
    if (!connected) trimKept();
}

std::deque<Outgoing> OutgoingQueue::takeKept() {
    std::deque<Outgoing> kept = std::move(items_);
    items_.clear();
    keptPublications_ = keptBytes_ = 0;
    return kept;
}

void OutgoingQueue::trimKept() {
    size_t dropped = 0;
    // A single item above maxKeptBytes is dropped too, leaving the queue empty.
    while (!items_.empty() && (keptPublications_ > maxKeptPublications_ || keptBytes_ > maxKeptBytes_)) {
        keptBytes_ -= items_.front().bytes.size();
        --keptPublications_;
        items_.pop_front();
        ++dropped;
    }
    if (dropped > 0 && onDropped_) onDropped_(dropped);
}

}  // namespace korvane::mqtt
