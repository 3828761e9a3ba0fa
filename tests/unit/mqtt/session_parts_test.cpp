/*
 * Checks the keep-alive timer, the outgoing queue and the delivery thread of the MQTT client one
 * at a time, with no broker or socket. The timer is handed made-up time points, so half a minute
 * passes without sleeping. The queue is filled through push, keep or returnUnwritten, then emptied
 * and compared by its bytes, while a callback records the drops it reports. Publishers are
 * represented by waiters polled with a zero timeout. Only the delivery case involves a second
 * thread, and it uses a condition variable to fix the order of events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/delivery.hpp"
#include "mqtt/keepalive.hpp"
#include "mqtt/outgoing_queue.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using namespace std::chrono_literals;

namespace {

using Step = KeepAlive::Step;
// A fixed origin suffices because KeepAlive is told the time in each call these tests make.
const KeepAlive::Clock::time_point t0{};

// Interval 30 s, looked at every 5 s, 10 s for the PINGRESP.
KeepAlive keepAliveFrom(KeepAlive::Clock::time_point start) {
    KeepAlive keepAlive(30s, 5s, 10s);
    keepAlive.restart(start);
    return keepAlive;
}

// The flag set to true marks bytes that may outlive a connection; control packets carry false and
// are discarded when it is lost.
Outgoing publication(std::string bytes, std::shared_ptr<PublishWaiter> waiter = nullptr) {
    return Outgoing{std::move(bytes), true, std::move(waiter)};
}

Outgoing control(std::string bytes) { return Outgoing{std::move(bytes), false, nullptr}; }

// A waiter whose publisher has already given up on it.
std::shared_ptr<PublishWaiter> withdrawnWaiter() {
    auto waiter = std::make_shared<PublishWaiter>();
    // Letting the wait expire is what withdraws the publication: await returns an error, and the
    // queue later skips the item holding this waiter.
    EXPECT_TRUE(waiter->await(0ms).has_value());
    return waiter;
}

std::vector<std::string> drain(OutgoingQueue& queue) {
    std::string batch;
    std::vector<Outgoing> taken;
    // SIZE_MAX keeps the byte limit from ending the batch early, so one call empties the queue.
    queue.takeBatch(SIZE_MAX, batch, taken);
    std::vector<std::string> bytes;
    for (const auto& item : taken) bytes.push_back(item.bytes);
    return bytes;
}

// Bounds are 3 publications and 10 bytes. The callback captures this, so an instance must stay
// where it was built; dropped is declared first so that it exists before the queue and outlives
// it.
struct QueueWithReports {
    std::vector<size_t> dropped;
    OutgoingQueue queue{3, 10, [this](size_t count) { dropped.push_back(count); }};
};

}  // namespace

TEST(KeepAlive, PingsWhenEitherSideHasBeenQuietForTheInterval) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lastSent, lastReceived, checkedAt;
        Step expected;
    };
    // The quieter direction decides, and the limit is inclusive: with the last write at 29 s but
    // the last read at 0 s, 30 s of silence on one side already calls for a ping.
    const std::vector<Case> cases = {
        {"both sides busy", 25s, 25s, 30s, Step::Wait},
        {"nothing either way", 0s, 0s, 30s, Step::Ping},
        {"one millisecond short", 0s, 0s, 30s - 1ms, Step::Wait},
        {"writes taken but nothing read: half-open", 29s, 0s, 30s, Step::Ping},
        {"reads but nothing written", 0s, 29s, 30s, Step::Ping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAlive keepAlive = keepAliveFrom(t0);
        keepAlive.sent(t0 + c.lastSent);
        keepAlive.received(t0 + c.lastReceived);
        EXPECT_EQ(keepAlive.check(t0 + c.checkedAt), c.expected);
    }
}

TEST(KeepAlive, UnansweredPingGivesTheConnectionUpAtItsDeadline) {
    KeepAlive keepAlive = keepAliveFrom(t0);
    ASSERT_EQ(keepAlive.check(t0 + 30s), Step::Ping);
    // The deadline comes before the next regular look, and no second ping goes out meanwhile.
    EXPECT_EQ(keepAlive.nextCheck(t0 + 38s), t0 + 40s);
    // The regular look at 31 + 5 = 36 s comes before the 40 s deadline, so it wins; from 38 s it
    // would be 43 s, and the deadline wins.
    EXPECT_EQ(keepAlive.nextCheck(t0 + 31s), t0 + 36s);
    EXPECT_EQ(keepAlive.check(t0 + 39s), Step::Wait);
    EXPECT_EQ(keepAlive.check(t0 + 40s), Step::GiveUp);
}

TEST(KeepAlive, AnsweredPingOrNewConnectionStartsAfresh) {
    KeepAlive answered = keepAliveFrom(t0);
    ASSERT_EQ(answered.check(t0 + 30s), Step::Ping);
    answered.answered();
    answered.received(t0 + 31s);
    answered.sent(t0 + 30s);
    // At 45 s the old ping deadline of 40 s has passed, so Wait shows that answered() cleared it;
    // the two sides have been quiet for only 15 s and 14 s.
    EXPECT_EQ(answered.check(t0 + 45s), Step::Wait);
    EXPECT_EQ(answered.nextCheck(t0 + 45s), t0 + 50s);
    // The last write was at 30 s, so the full interval is reached again even though the last read
    // came a second later.
    EXPECT_EQ(answered.check(t0 + 60s), Step::Ping);

    KeepAlive renewed = keepAliveFrom(t0);
    ASSERT_EQ(renewed.check(t0 + 30s), Step::Ping);
    renewed.restart(t0 + 100s);
    // Restarting must forget both the unanswered ping and the old activity times; either one left
    // over would give something other than Wait here.
    EXPECT_EQ(renewed.check(t0 + 115s), Step::Wait);
}

TEST(OutgoingQueue, KeptPublicationsPastEitherBoundDropTheOldestAndSayHowMany) {
    QueueWithReports byCount;
    for (const char* bytes : {"a", "b", "c", "d", "e"}) byCount.queue.keep(publication(bytes));
    EXPECT_EQ(drain(byCount.queue), (std::vector<std::string>{"c", "d", "e"}));
    // "d" pushes out "a" and "e" pushes out "b", each reported by the call that caused it.
    EXPECT_EQ(byCount.dropped, (std::vector<size_t>{1, 1}));

    QueueWithReports byBytes;
    byBytes.queue.keep(publication("1234"));
    byBytes.queue.keep(publication("5678"));
    byBytes.queue.keep(publication("abcdefghi"));  // 17 bytes: both older ones must go
    EXPECT_EQ(drain(byBytes.queue), (std::vector<std::string>{"abcdefghi"}));
    // Dropping "1234" still leaves 13 bytes, so "5678" goes too, leaving 9; one call makes one
    // report covering both.
    EXPECT_EQ(byBytes.dropped, (std::vector<size_t>{2}));
}

TEST(OutgoingQueue, KeepingAnswersThePublisherAtOnce) {
    QueueWithReports q;
    auto waiter = std::make_shared<PublishWaiter>();
    q.queue.keep(publication("p", waiter));
    // No error means the publisher was released with success, although nothing has been written
    // yet.
    EXPECT_FALSE(waiter->await(0ms).has_value());
}

TEST(OutgoingQueue, LossKeepsOnlyPublicationsStillWantedInOrderAndWithinBounds) {
    QueueWithReports q;
    // Connected: nothing is bounded yet.
    q.queue.push(publication("p1"));
    q.queue.push(control("ping"));
    q.queue.push(publication("gone", withdrawnWaiter()));
    for (const char* bytes : {"p2", "p3", "p4"}) q.queue.push(publication(bytes));
    q.queue.keepPublications();
    EXPECT_EQ(drain(q.queue), (std::vector<std::string>{"p2", "p3", "p4"}));
    // The ping and the withdrawn item vanish uncounted. Four publications remain against a bound
    // of 3, so only "p1" is reported as dropped.
    EXPECT_EQ(q.dropped, (std::vector<size_t>{1}));
}

TEST(OutgoingQueue, BatchSkipsWithdrawnPublicationsAndStopsOnceFull) {
    QueueWithReports q;
    q.queue.push(control("12345"));
    q.queue.push(publication("gone", withdrawnWaiter()));
    q.queue.push(publication("678"));
    q.queue.push(publication("9"));
    std::string batch;
    std::vector<Outgoing> inFlight;
    q.queue.takeBatch(6, batch, inFlight);
    // The limit is tested before an item is added, and items are never split: 5 bytes is below 6,
    // so "678" still goes in whole and makes 8, after which "9" has to wait.
    EXPECT_EQ(batch, "12345678");
    ASSERT_EQ(inFlight.size(), 2u);
    EXPECT_EQ(drain(q.queue), (std::vector<std::string>{"9"}));
}

TEST(OutgoingQueue, UnwrittenPublicationsReturnToTheFrontAndCountOnlyDuringAnOutage) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "reconnecting");
        QueueWithReports q;
        if (connected) q.queue.push(publication("later"));
        else q.queue.keep(publication("later"));
        auto waiter = std::make_shared<PublishWaiter>();
        std::vector<Outgoing> inFlight;
        inFlight.push_back(publication("w1", waiter));
        inFlight.push_back(control("sub"));
        for (const char* bytes : {"w2", "w3", "w4"}) inFlight.push_back(publication(bytes));
        // Five publications of 13 bytes result, with "sub" left out. While connected they all
        // stay; during an outage "w1" and "w2" go, which leaves 3 items and 9 bytes.
        q.queue.returnUnwritten(inFlight, connected);
        EXPECT_FALSE(waiter->await(0ms).has_value()) << "the publisher hears its result is kept";
        if (connected) {
            EXPECT_EQ(drain(q.queue), (std::vector<std::string>{"w1", "w2", "w3", "w4", "later"}));
            EXPECT_TRUE(q.dropped.empty());
        } else {
            EXPECT_EQ(drain(q.queue), (std::vector<std::string>{"w3", "w4", "later"}));
            EXPECT_EQ(q.dropped, (std::vector<size_t>{2}));
        }
    }
}

TEST(OutgoingQueue, ANewConnectionTakesWhatWasKeptAndFreesTheBounds) {
    QueueWithReports q;
    for (const char* bytes : {"a", "b", "c"}) q.queue.keep(publication(bytes));
    const auto kept = q.queue.takeKept();
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_TRUE(q.queue.empty());
    // Three more fit without a drop only because takeKept also reset the count and byte total;
    // otherwise "d" would already exceed the bound.
    for (const char* bytes : {"d", "e", "f"}) q.queue.keep(publication(bytes));
    EXPECT_TRUE(q.dropped.empty());
}

// Drops met while the delivery thread is busy in the message handler wait for it and are logged
// in one line with their count, not one line each.
TEST(Delivery, DropsMetWhileTheHandlerRunsAreReportedOnceWithTheirCount) {
    // Guards the two flags and the list, which the test and the delivery thread share.
    std::mutex mutex;
    std::condition_variable changed;
    bool handling = false, released = false;
    std::vector<std::string> problems;
    SessionOptions options;
    options.onMessage = [&](std::string, std::string) {
        std::unique_lock lock(mutex);
        handling = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test can see handling and later set released while
        // the handler still occupies its thread.
        changed.wait_for(lock, 30s, [&] { return released; });
    };
    options.onProblem = [&](const Error& e) {
        std::lock_guard lock(mutex);
        problems.push_back(e.message);
        changed.notify_all();
    };
    Delivery delivery(options);
    delivery.start();
    delivery.messageArrived("cmd", "{}");
    {
        std::unique_lock lock(mutex);
        // The drops must not start before the handler is running, or an idle delivery thread could
        // report some of them separately.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return handling; }));
    }
    for (int i = 0; i < 10; ++i) delivery.publicationsDropped(1);
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !problems.empty(); }));
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "10 results dropped while reconnecting: more than 1000 results or 8 MiB waiting"}));
    // The callbacks lock this mutex on the delivery thread, so it is released before stopping to
    // let one still in progress finish.
    lock.unlock();
    delivery.stop();
}
