// Threading rule: the I/O thread runs every coroutine below and alone touches the members of
// Impl marked "I/O thread". It never calls the owner's callbacks, which may log to a disk:
// what it has to report goes into the delivery state, and the delivery thread reports it.
// Other threads reach the session only through asio::post, the atomic state, the per-call
// waiters (each with its own mutex) and the delivery state.
#include "messaging/mqtt/session.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "messaging/mqtt/codec.hpp"
#include "messaging/mqtt/transport.hpp"

namespace korvane::mqtt {

namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

auto token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

const Error kLostBeforeSuback{"connection lost before Subscribe completed"};
const std::string kStopped = "MQTT client stopped: ";
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kReadBytes = 16 * 1024;

// What a publishing thread waits on while the I/O thread handles its packet.
class PublishWaiter {
public:
    enum class Stage { Queued, Taken, Written, Kept, Withdrawn };

    // Called by the publishing thread.
    MaybeError await(std::chrono::milliseconds handOver) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, handOver, [&] { return stage_ != Stage::Queued; })) {
            stage_ = Stage::Withdrawn;
            return Error{"publish was broken by timeout"};
        }
        changed_.wait(lock, [&] { return stage_ == Stage::Written || stage_ == Stage::Kept; });
        return std::nullopt;
    }
    // Called by the writer: false when the publisher has given up on it.
    bool take() { return set(Stage::Taken, true); }
    bool withdrawn() {
        std::lock_guard lock(mutex_);
        return stage_ == Stage::Withdrawn;
    }
    void finish(Stage stage) { set(stage, false); }

private:
    bool set(Stage stage, bool onlyIfQueued) {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::Withdrawn) return false;
        if (onlyIfQueued && stage_ != Stage::Queued) return false;
        stage_ = stage;
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Stage stage_ = Stage::Queued;
};

struct Outgoing {
    std::string bytes;
    bool isPublication = false;            // kept across a reconnection; control packets are not
    std::shared_ptr<PublishWaiter> waiter;  // absent once the publisher has its answer
};

// A connection that has passed CONNACK, with whatever bytes followed it.
struct Connection {
    std::shared_ptr<Transport> transport;
    PacketReader reader;
};

struct AttemptFailure {
    Error error;
    bool connectSent = false;  // the CONNECT handshake began
    bool timedOut = false;
    // A broker that refuses a 3.1.1 CONNECT or closes the connection on it may speak 3.1; one
    // that does not answer within the deadline gives no such sign, and a second wait as long
    // would only keep the agent offline longer.
    bool worthFallback() const { return connectSent && !timedOut; }
};

// One connection attempt as its deadline sees it. The steps run as a coroutine of their own,
// so that the deadline can give up on the attempt whatever step it is in: a name lookup, for
// one, cannot be cancelled. Shared with that coroutine, which may outlive the attempt.
struct AttemptRace {
    explicit AttemptRace(asio::io_context& io) : settled(io) {}
    asio::steady_timer settled;
    AttemptFailure failure;
    std::optional<Connection> connection;
    std::exception_ptr thrown;
    bool done = false;
};

// An exception's text, copied out on the thread that caught it into room of its own, so that
// handing it to another thread needs no allocation and shares no exception object.
class FaultText {
public:
    FaultText() = default;
    explicit FaultText(const std::exception_ptr& thrown) noexcept : present_(true) {
        std::strncpy(text_.data(), exceptionWhat(thrown), text_.size() - 1);
    }
    explicit operator bool() const { return present_; }
    std::string str() const { return text_.data(); }

private:
    std::array<char, 128> text_{};
    bool present_ = false;
};

// What the I/O thread hands to the delivery thread: messages, and what went wrong, counted
// or as fixed-size text, so that handing it over cannot fail for want of memory.
struct DeliveryState {
    std::deque<std::pair<std::string, std::string>> messages;
    size_t messageBytes = 0;  // topics and payloads in messages
    size_t droppedMessages = 0;
    size_t droppedPublications = 0;
    PacketReader::Dropped oversized;
    FaultText servingFault;
    FaultText fatal;
    bool stopping = false;

    bool empty() const {
        return messages.empty() && droppedMessages == 0 && droppedPublications == 0 && oversized.count == 0 &&
               !servingFault && !fatal;
    }
};

std::string droppedPublicationsText(size_t count, const SessionOptions& options) {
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

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string generatedClientId() {
    // MQTT 3.1 allows at most 23 characters and mosquitto refuses an empty identifier there.
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string id = "korvane-";
    while (id.size() < 23) id.push_back(digits[random() % 16]);
    return id;
}

}  // namespace

struct SubscribeToken::State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<MaybeError> outcome;
};

std::shared_ptr<SubscribeToken::State> SubscribeToken::makeState() { return std::make_shared<State>(); }

MaybeError SubscribeToken::wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->outcome.has_value(); });
    return *state_->outcome;
}

MaybeError SubscribeToken::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_until(lock, deadline, [&] { return state_->outcome.has_value(); }))
        return Error{"subscribe was broken by timeout"};
    return *state_->outcome;
}

void SubscribeToken::complete(MaybeError outcome) {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome) return;
    state_->outcome = std::move(outcome);
    state_->done.notify_all();
}

enum class SessionState { Idle, Connecting, Connected, Reconnecting, Failed };

struct Session::Impl {
    using Handler = std::function<void(std::string, std::string)>;

    explicit Impl(SessionOptions o)
        : options(std::move(o)),
          handler(std::make_shared<const Handler>(options.onMessage)),
          writerWake(io) {}

    // Shared with other threads.
    const SessionOptions options;
    asio::io_context io;
    std::atomic<SessionState> state{SessionState::Idle};
    std::atomic<uint8_t> level{0};
    std::thread ioThread;
    std::thread deliveryThread;

    std::mutex deliveryMutex;
    std::condition_variable deliveryReady;
    DeliveryState delivery;                  // under deliveryMutex
    std::shared_ptr<const Handler> handler;  // under deliveryMutex

    // I/O thread.
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<std::promise<MaybeError>> firstOutcome;  // until the first connection is settled
    uint64_t generation = 0;
    std::shared_ptr<Transport> transport;
    std::deque<Outgoing> outgoing;
    size_t keptPublications = 0;
    size_t keptBytes = 0;
    asio::steady_timer writerWake;
    Clock::time_point lastSent;
    Clock::time_point lastReceived;
    std::optional<Clock::time_point> pingSentAt;
    std::vector<std::pair<std::string, uint8_t>> subscriptions;
    std::map<uint16_t, std::shared_ptr<SubscribeToken>> awaitingSuback;
    uint16_t lastPacketId = 0;
    ReconnectTiming timing;

    // ---- failing

    // Every coroutine is spawned with a completion that looks at its exception: a serving
    // coroutine's costs the connection, one that escapes run() ends the session for good.
    void runIoThread() {
        nameThisThread("mqtt-io");
        try {
            io.run();
        } catch (...) {
            failForGood(std::current_exception());
        }
    }

    // The I/O thread is lost: a session that stayed up would be deaf, so the owner is told to
    // end the process (or, before the first connection has settled, connect() fails).
    void failForGood(std::exception_ptr thrown) {
        state = SessionState::Failed;
        const FaultText fault(thrown);
        if (firstOutcome) {
            auto waiting = std::exchange(firstOutcome, nullptr);
            try {
                waiting->set_value(Error{kStopped + fault.str()});
            } catch (...) {
                waiting->set_exception(thrown);
            }
            return;
        }
        std::lock_guard lock(deliveryMutex);
        if (!delivery.fatal) delivery.fatal = fault;
        deliveryReady.notify_one();
    }

    void servingFailed(std::exception_ptr thrown, uint64_t current) {
        {
            std::lock_guard lock(deliveryMutex);
            delivery.servingFault = FaultText(thrown);
            deliveryReady.notify_one();
        }
        lose(current);
    }

    auto servingCompletion(uint64_t current) {
        return [this, current](std::exception_ptr thrown) {
            if (thrown) servingFailed(thrown, current);
        };
    }

    // ---- connecting

    std::shared_ptr<Transport> newTransport() {
        if (options.transportFactory) return options.transportFactory(io);
        return makeTransport(io, tls.get(), options.address, options.proxy);
    }

    // The attempt ends at the deadline whatever step it is in; the steps' coroutine, should it
    // still be waiting on a lookup, finds the transport closed and goes no further.
    awaitable<Expected<Connection>> attempt(uint8_t protocolLevel, AttemptFailure& failure) {
        auto opened = newTransport();
        auto race = std::make_shared<AttemptRace>(io);
        race->settled.expires_after(options.connectTimeout);
        asio::co_spawn(io, handshake(opened, protocolLevel, race), [race](std::exception_ptr thrown) {
            race->thrown = thrown;
            race->done = true;
            race->settled.cancel();
        });
        if (!race->done) {
            error_code ec;
            co_await race->settled.async_wait(token(ec));
        }
        if (race->thrown) std::rethrow_exception(race->thrown);
        if (race->connection) co_return std::move(*race->connection);
        opened->close();
        failure = race->failure;
        if (!race->done) {
            failure.timedOut = true;
            failure.error = Error{"connect timeout: no CONNACK within " +
                                  std::to_string(options.connectTimeout.count() / 1000) + " s"};
        }
        co_return failure.error;
    }

    awaitable<void> handshake(std::shared_ptr<Transport> opened, uint8_t protocolLevel,
                              std::shared_ptr<AttemptRace> race) {
        AttemptFailure& failure = race->failure;
        if (auto err = co_await opened->open()) {
            failure.error = *err;
            co_return;
        }
        failure.connectSent = true;
        ConnectRequest request;
        request.level = protocolLevel;
        if (protocolLevel == kLevel31) request.clientId = generatedClientId();
        request.keepAliveSeconds = static_cast<uint16_t>(options.keepAlive.count() / 1000);
        request.user = options.credentials.user;
        request.password = options.credentials.password;
        const std::string connect = encodeConnect(request);
        error_code ec;
        co_await opened->writeAll(asio::buffer(connect), ec);
        Connection connection{opened, PacketReader(options.maxPacketBytes)};
        std::string buffer(kReadBytes, '\0');
        while (!ec) {
            auto packet = connection.reader.next();
            if (!packet) {
                failure.error = packet.error();
                co_return;
            }
            if (*packet) {
                auto connack = decodeConnack(**packet);
                if (!connack) failure.error = Error{"protocol error: expected CONNACK"};
                else if (connack->returnCode != 0) failure.error = Error{connackRefusalText(connack->returnCode)};
                else race->connection = std::move(connection);
                co_return;
            }
            const size_t n = co_await opened->readSome(asio::buffer(buffer), ec);
            connection.reader.feed(std::string_view(buffer.data(), n));
        }
        failure.error = Error{"connection lost before CONNACK: " + ec.message()};
    }

    awaitable<Expected<Connection>> firstConnection() {
        AttemptFailure failure;
        auto connection = co_await attempt(kLevel311, failure);
        if (connection) {
            level = kLevel311;
            co_return connection;
        }
        if (!failure.worthFallback()) co_return connection;
        AttemptFailure fallbackFailure;
        connection = co_await attempt(kLevel31, fallbackFailure);
        if (!connection) co_return Error{failure.error.message + "; MQTT 3.1 fallback: " + connection.error().message};
        level = kLevel31;
        co_return connection;
    }

    awaitable<void> sleep(ReconnectTiming::Duration wait) {
        if (wait.count() == 0) co_return;
        asio::steady_timer timer(io);
        timer.expires_after(wait);
        error_code ec;
        co_await timer.async_wait(token(ec));
    }

    awaitable<Connection> reconnect() {
        co_await sleep(timing.afterLoss(Clock::now()));
        for (;;) {
            AttemptFailure failure;
            auto connection = co_await attempt(level, failure);
            if (connection) co_return std::move(*connection);
            co_await sleep(timing.afterFailure(Clock::now()));
        }
    }

    awaitable<void> run() {
        auto first = co_await firstConnection();
        if (!first) {
            state = SessionState::Failed;
            std::exchange(firstOutcome, nullptr)->set_value(first.error());
            co_return;
        }
        Connection connection = std::move(*first);
        startServing(connection);
        std::exchange(firstOutcome, nullptr)->set_value(std::nullopt);
        for (;;) {
            co_await readUntilLost(connection, generation);
            connection = co_await reconnect();
            startServing(connection);
        }
    }

    // ---- serving a connection

    void startServing(Connection& connection) {
        ++generation;
        transport = connection.transport;
        lastSent = lastReceived = Clock::now();
        pingSentAt.reset();
        const bool renewing = state == SessionState::Reconnecting;
        state = SessionState::Connected;
        if (renewing) {
            // Subscriptions first, then what was kept during the outage, in order.
            std::deque<Outgoing> kept = std::move(outgoing);
            outgoing.clear();
            for (const auto& [filter, qos] : subscriptions) sendSubscribe(filter, qos, nullptr);
            for (auto& item : kept) outgoing.push_back(std::move(item));
            keptPublications = keptBytes = 0;
        }
        asio::co_spawn(io, writer(transport, generation), servingCompletion(generation));
        asio::co_spawn(io, keepAlive(generation), servingCompletion(generation));
        writerWake.cancel();
    }

    awaitable<void> readUntilLost(Connection& connection, uint64_t current) {
        std::exception_ptr thrown;
        try {
            co_await readLoop(connection, current);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) servingFailed(thrown, current);
    }

    awaitable<void> readLoop(Connection& connection, uint64_t current) {
        std::string buffer(kReadBytes, '\0');
        for (;;) {
            for (;;) {
                auto packet = connection.reader.next();
                if (!packet) co_return lose(current);
                if (!*packet) break;
                if (auto err = handlePacket(std::move(**packet))) co_return lose(current);
            }
            error_code ec;
            const size_t n = co_await connection.transport->readSome(asio::buffer(buffer), ec);
            if (ec || current != generation) co_return lose(current);
            lastReceived = Clock::now();
            connection.reader.feed(std::string_view(buffer.data(), n));
            handOverDropped(connection.reader.takeDropped());
        }
    }

    void handOverDropped(PacketReader::Dropped dropped) {
        if (dropped.count == 0) return;
        std::lock_guard lock(deliveryMutex);
        delivery.oversized.count += dropped.count;
        delivery.oversized.lastBytes = dropped.lastBytes;
        deliveryReady.notify_one();
    }

    MaybeError handlePacket(RawPacket packet) {
        switch (packet.type()) {
            case PacketType::Publish: {
                auto publish = decodePublish(std::move(packet));
                if (!publish) return publish.error();
                if (publish->qos == 1) sendControl(encodeAck(PacketType::Puback, publish->packetId));
                if (publish->qos == 2) sendControl(encodeAck(PacketType::Pubrec, publish->packetId));
                deliver(std::move(publish->topic), std::move(publish->payload));
                return std::nullopt;
            }
            case PacketType::Pubrel: {
                auto id = decodePacketId(packet);
                if (!id) return id.error();
                sendControl(encodeAck(PacketType::Pubcomp, *id));
                return std::nullopt;
            }
            case PacketType::Suback: {
                auto suback = decodeSuback(packet);
                if (!suback) return suback.error();
                // A refusal (0x80) still completes the request: the broker has answered it.
                if (auto it = awaitingSuback.find(suback->packetId); it != awaitingSuback.end()) {
                    it->second->complete(std::nullopt);
                    awaitingSuback.erase(it);
                }
                return std::nullopt;
            }
            case PacketType::Pingresp: pingSentAt.reset(); return std::nullopt;
            case PacketType::Puback:
            case PacketType::Pubrec:
            case PacketType::Pubcomp:
            case PacketType::Unsuback: return std::nullopt;
            default: return Error{"protocol error: unexpected packet"};
        }
    }

    // Marks the connection lost, once; every coroutine of that connection sees the new
    // generation and ends.
    void lose(uint64_t current) {
        if (current != generation) return;
        ++generation;
        transport->close();
        state = SessionState::Reconnecting;
        for (auto& [id, waiting] : awaitingSuback) waiting->complete(kLostBeforeSuback);
        awaitingSuback.clear();
        std::deque<Outgoing> kept;
        for (auto& item : outgoing) {
            // A publisher told of a timeout must not see its result turn up later after all.
            if (item.isPublication && !(item.waiter && item.waiter->withdrawn())) kept.push_back(std::move(item));
        }
        outgoing.clear();
        keptPublications = keptBytes = 0;
        for (auto& item : kept) keep(std::move(item));
        writerWake.cancel();
    }

    awaitable<void> writer(std::shared_ptr<Transport> connection, uint64_t current) {
        std::string batch;
        std::vector<Outgoing> inFlight;
        for (;;) {
            while (outgoing.empty() && current == generation) {
                writerWake.expires_at(Clock::time_point::max());
                error_code ignored;
                co_await writerWake.async_wait(token(ignored));
            }
            if (current != generation) co_return;
            batch.clear();
            inFlight.clear();
            while (!outgoing.empty() && batch.size() < kBatchBytes) {
                Outgoing item = std::move(outgoing.front());
                outgoing.pop_front();
                if (item.waiter && !item.waiter->take()) continue;
                batch += item.bytes;
                inFlight.push_back(std::move(item));
            }
            if (batch.empty()) continue;
            error_code ec;
            co_await connection->writeAll(asio::buffer(batch), ec);
            if (ec) {
                returnUnwritten(inFlight);
                lose(current);
                co_return;
            }
            lastSent = Clock::now();
            for (auto& item : inFlight) {
                if (item.waiter) item.waiter->finish(PublishWaiter::Stage::Written);
            }
        }
    }

    // Publications whose write did not complete go back to the front, ahead of later ones.
    void returnUnwritten(std::vector<Outgoing>& inFlight) {
        for (auto it = inFlight.rbegin(); it != inFlight.rend(); ++it) {
            if (!it->isPublication) continue;
            if (it->waiter) it->waiter->finish(PublishWaiter::Stage::Kept);
            it->waiter.reset();
            outgoing.push_front(std::move(*it));
            if (state != SessionState::Connected) {
                ++keptPublications;
                keptBytes += outgoing.front().bytes.size();
            }
        }
        if (state != SessionState::Connected) trimKept();
    }

    awaitable<void> keepAlive(uint64_t current) {
        asio::steady_timer timer(io);
        for (;;) {
            auto wake = Clock::now() + options.keepAliveCheck;
            if (pingSentAt) wake = std::min(wake, *pingSentAt + options.pingTimeout);
            timer.expires_at(wake);
            error_code ec;
            co_await timer.async_wait(token(ec));
            if (current != generation) co_return;
            const auto now = Clock::now();
            if (pingSentAt) {
                if (now - *pingSentAt >= options.pingTimeout) co_return lose(current);
            } else if (now - lastSent >= options.keepAlive || now - lastReceived >= options.keepAlive) {
                sendControl(encodePingreq());
                pingSentAt = now;
            }
        }
    }

    // ---- queueing

    uint16_t nextPacketId() {
        if (++lastPacketId == 0) lastPacketId = 1;
        return lastPacketId;
    }

    void sendControl(std::string bytes) {
        outgoing.push_back(Outgoing{std::move(bytes), false, nullptr});
        writerWake.cancel();
    }

    void sendSubscribe(const std::string& filter, uint8_t qos, std::shared_ptr<SubscribeToken> waiting) {
        const uint16_t id = nextPacketId();
        if (waiting) awaitingSuback[id] = std::move(waiting);
        sendControl(encodeSubscribe(id, filter, qos));
    }

    void enqueuePublication(Outgoing item) {
        if (state == SessionState::Connected) {
            outgoing.push_back(std::move(item));
            writerWake.cancel();
            return;
        }
        keep(std::move(item));
    }

    // Holds a publication for the next connection, dropping the oldest beyond the bounds.
    void keep(Outgoing item) {
        if (item.waiter) item.waiter->finish(PublishWaiter::Stage::Kept);
        item.waiter.reset();
        ++keptPublications;
        keptBytes += item.bytes.size();
        outgoing.push_back(std::move(item));
        trimKept();
    }

    void trimKept() {
        size_t dropped = 0;
        while (!outgoing.empty() &&
               (keptPublications > options.maxKeptPublications || keptBytes > options.maxKeptBytes)) {
            keptBytes -= outgoing.front().bytes.size();
            --keptPublications;
            outgoing.pop_front();
            ++dropped;
        }
        if (dropped == 0) return;
        std::lock_guard lock(deliveryMutex);
        delivery.droppedPublications += dropped;
        deliveryReady.notify_one();
    }

    // ---- delivery

    void deliver(std::string topic, std::string payload) {
        const size_t bytes = topic.size() + payload.size();
        std::lock_guard lock(deliveryMutex);
        if (!delivery.messages.empty() && delivery.messageBytes + bytes > options.maxWaitingMessageBytes) {
            ++delivery.droppedMessages;
        } else {
            delivery.messages.emplace_back(std::move(topic), std::move(payload));
            delivery.messageBytes += bytes;
        }
        deliveryReady.notify_one();
    }

    // What the delivery thread takes in one turn: every notice, and at most one message.
    struct Turn {
        DeliveryState notices;
        std::optional<std::pair<std::string, std::string>> message;
        std::shared_ptr<const Handler> handle;
    };

    // False once the session stops.
    bool takeTurn(Turn& turn) {
        std::unique_lock lock(deliveryMutex);
        deliveryReady.wait(lock, [&] { return delivery.stopping || !delivery.empty(); });
        if (delivery.stopping) return false;
        turn.notices.droppedMessages = std::exchange(delivery.droppedMessages, 0);
        turn.notices.droppedPublications = std::exchange(delivery.droppedPublications, 0);
        turn.notices.oversized = std::exchange(delivery.oversized, PacketReader::Dropped{});
        turn.notices.servingFault = std::exchange(delivery.servingFault, FaultText{});
        turn.notices.fatal = std::exchange(delivery.fatal, FaultText{});
        if (!delivery.messages.empty()) {
            turn.message = std::move(delivery.messages.front());
            delivery.messages.pop_front();
            delivery.messageBytes -= turn.message->first.size() + turn.message->second.size();
        }
        turn.handle = handler;
        return true;
    }

    // The owner's callbacks may fail too (a log line that cannot be built); that must not end
    // the delivery thread, and there is nobody left to tell.
    template <class Describe>
    static void call(const std::function<void(const Error&)>& callback, const Describe& describe) {
        if (!callback) return;
        try {
            callback(describe());
        } catch (...) {
        }
    }

    void report(const DeliveryState& notices) {
        if (notices.servingFault)
            call(options.onProblem, [&] {
                return Error{"MQTT connection dropped after a fault, reconnecting: " + notices.servingFault.str()};
            });
        if (notices.oversized.count > 0)
            call(options.onProblem, [&] { return Error{oversizedText(notices.oversized, options.maxPacketBytes)}; });
        if (notices.droppedMessages > 0)
            call(options.onProblem, [&] { return Error{droppedMessagesText(notices.droppedMessages, options)}; });
        if (notices.droppedPublications > 0)
            call(options.onProblem,
                 [&] { return Error{droppedPublicationsText(notices.droppedPublications, options)}; });
        if (notices.fatal)
            call(options.onFatal, [&] { return Error{kStopped + notices.fatal.str()}; });
    }

    void handle(Turn& turn) {
        if (!turn.message || !turn.handle || !*turn.handle) return;
        std::exception_ptr thrown;
        try {
            (*turn.handle)(std::move(turn.message->first), std::move(turn.message->second));
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) call(options.onProblem, [&] { return Error{"message handler failed: " + exceptionText(thrown)}; });
    }

    // The thread's body is a boundary: whatever goes wrong in one turn, the next one comes.
    void deliveryLoop() {
        nameThisThread("mqtt-delivery");
        for (;;) {
            try {
                Turn turn;
                if (!takeTurn(turn)) return;
                report(turn.notices);
                handle(turn);
            } catch (...) {
            }
        }
    }

    void stopDelivery() {
        {
            std::lock_guard lock(deliveryMutex);
            delivery.stopping = true;
            deliveryReady.notify_all();
        }
        if (deliveryThread.joinable()) deliveryThread.join();
    }
};

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Session::~Session() {
    impl_->io.stop();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
    impl_->stopDelivery();
}

MaybeError Session::connect() {
    Impl& self = *impl_;
    if (self.state != SessionState::Idle) return Error{"already connected once"};
    // Only the TLS transports need a context, and only they initialise OpenSSL: the context
    // itself takes about 270 KiB of heap for the life of the process. The device's certificate,
    // its key and the CA bundle are read here, on the caller's thread, never on the I/O thread.
    const TransportKind kind = self.options.address.kind;
    if (kind == TransportKind::Tls || kind == TransportKind::SecureWebSocket) {
        auto tls = makeTlsContext(self.options.tlsFiles);
        if (!tls) return tls.error();
        self.tls = *tls;
    }
    self.state = SessionState::Connecting;
    self.firstOutcome = std::make_shared<std::promise<MaybeError>>();
    auto future = self.firstOutcome->get_future();
    asio::co_spawn(self.io, self.run(), [&self](std::exception_ptr thrown) {
        if (thrown) self.failForGood(thrown);
    });
    self.ioThread = std::thread([&self] { self.runIoThread(); });
    self.deliveryThread = std::thread([&self] { self.deliveryLoop(); });
    MaybeError failure;
    try {
        failure = future.get();
    } catch (...) {
        failure = Error{kStopped + exceptionText(std::current_exception())};
    }
    if (failure) {
        // A failed first connection is final: nothing will run on these threads again.
        self.io.stop();
        self.ioThread.join();
        self.stopDelivery();
    }
    return failure;
}

void Session::setMessageHandler(std::function<void(std::string, std::string)> handler) {
    auto replacement = std::make_shared<const Impl::Handler>(std::move(handler));
    std::lock_guard lock(impl_->deliveryMutex);
    impl_->handler = std::move(replacement);
}

std::shared_ptr<SubscribeToken> Session::subscribe(std::string filter, uint8_t qos) {
    auto waiting = std::make_shared<SubscribeToken>();
    asio::post(impl_->io, [&self = *impl_, filter = std::move(filter), qos, waiting] {
        self.subscriptions.emplace_back(filter, qos);
        if (self.state == SessionState::Connected) self.sendSubscribe(filter, qos, waiting);
        else waiting->complete(kLostBeforeSuback);
    });
    return waiting;
}

MaybeError Session::publish(std::string_view topic, std::string_view payload) {
    const SessionState now = impl_->state;
    if (now != SessionState::Connected && now != SessionState::Reconnecting) return Error{"not Connected"};
    auto waiter = std::make_shared<PublishWaiter>();
    asio::post(impl_->io, [&self = *impl_, bytes = encodePublish(topic, payload), waiter]() mutable {
        self.enqueuePublication(Outgoing{std::move(bytes), true, waiter});
    });
    return waiter->await(impl_->options.handOverTimeout);
}

uint8_t Session::protocolLevel() const { return impl_->level; }

}  // namespace korvane::mqtt
