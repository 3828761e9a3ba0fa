// Threading rule: the I/O thread runs every coroutine below and alone touches the members of
// Impl marked "I/O thread": the connector, the outgoing queue, the keep-alive and the state of
// the connection served. It never calls the owner's callbacks, which may log to a disk: what it
// has to report goes to the delivery, and the delivery thread reports it.
// Other threads reach the session only through asio::post, the atomic state, the per-call
// waiters (each with its own mutex) and the delivery.
#include "mqtt/session.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/connector.hpp"
#include "mqtt/delivery.hpp"
#include "mqtt/keepalive.hpp"
#include "mqtt/outgoing_queue.hpp"
#include "mqtt/transport.hpp"

namespace korvane::mqtt {

namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

const Error kLostBeforeSuback{"connection lost before Subscribe completed"};
constexpr size_t kBatchBytes = 64 * 1024;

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
    explicit Impl(SessionOptions o);

    // Shared with other threads.
    const SessionOptions options;
    asio::io_context io;
    std::atomic<SessionState> state{SessionState::Idle};
    std::thread ioThread;
    Delivery delivery;  // under a mutex of its own

    // I/O thread; but any thread may read the connector's level().
    Connector connector;
    std::shared_ptr<std::promise<MaybeError>> firstOutcome;  // until the first connection is settled
    uint64_t generation = 0;
    std::shared_ptr<Transport> transport;
    OutgoingQueue outgoing;
    asio::steady_timer writerWake;
    KeepAlive keepAlive;
    std::vector<std::pair<std::string, uint8_t>> subscriptions;
    std::map<uint16_t, std::shared_ptr<SubscribeToken>> awaitingSuback;
    uint16_t lastPacketId = 0;

    // Failing.
    void runIoThread();
    void failForGood(std::exception_ptr thrown);
    void servingFailed(std::exception_ptr thrown, uint64_t current);
    auto servingCompletion(uint64_t current);

    // The connection loop.
    awaitable<void> run();
    void startServing(Connection& connection);
    void lose(uint64_t current);

    // Serving a connection.
    awaitable<void> readUntilLost(Connection& connection, uint64_t current);
    awaitable<void> readLoop(Connection& connection, uint64_t current);
    MaybeError handlePacket(RawPacket packet);
    awaitable<void> writer(std::shared_ptr<Transport> connection, uint64_t current);
    awaitable<void> pingWhenIdle(uint64_t current);

    // Queueing.
    uint16_t nextPacketId();
    void sendControl(std::string bytes);
    void sendSubscribe(const std::string& filter, uint8_t qos, std::shared_ptr<SubscribeToken> waiting);
    void enqueuePublication(Outgoing item);
};

Session::Impl::Impl(SessionOptions o)
    : options(std::move(o)),
      delivery(options),
      connector(io, options),
      outgoing(options.maxKeptPublications, options.maxKeptBytes,
               [this](size_t dropped) { delivery.publicationsDropped(dropped); }),
      writerWake(io),
      keepAlive(options.keepAlive, options.keepAliveCheck, options.pingTimeout) {}

// ---- failing

// Every coroutine is spawned with a completion that looks at its exception: a serving
// coroutine's costs the connection, one that escapes run() ends the session for good.
void Session::Impl::runIoThread() {
    pthread_setname_np(pthread_self(), "mqtt-io");
    try {
        io.run();
    } catch (...) {
        failForGood(std::current_exception());
    }
}

// The I/O thread is lost: a session that stayed up would be deaf, so the owner is told to end
// the process (or, before the first connection has settled, connect() fails).
void Session::Impl::failForGood(std::exception_ptr thrown) {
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
    delivery.fatal(fault);
}

void Session::Impl::servingFailed(std::exception_ptr thrown, uint64_t current) {
    delivery.servingFault(FaultText(thrown));
    lose(current);
}

auto Session::Impl::servingCompletion(uint64_t current) {
    return [this, current](std::exception_ptr thrown) {
        if (thrown) servingFailed(thrown, current);
    };
}

// ---- the connection loop

awaitable<void> Session::Impl::run() {
    auto first = co_await connector.first();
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
        connection = co_await connector.again();
        startServing(connection);
    }
}

void Session::Impl::startServing(Connection& connection) {
    ++generation;
    transport = connection.transport;
    keepAlive.restart(Clock::now());
    const bool renewing = state == SessionState::Reconnecting;
    state = SessionState::Connected;
    if (renewing) {
        // Subscriptions first, then what was kept during the outage, in order.
        std::deque<Outgoing> kept = outgoing.takeKept();
        for (const auto& [filter, qos] : subscriptions) sendSubscribe(filter, qos, nullptr);
        for (auto& item : kept) outgoing.push(std::move(item));
    }
    asio::co_spawn(io, writer(transport, generation), servingCompletion(generation));
    asio::co_spawn(io, pingWhenIdle(generation), servingCompletion(generation));
    writerWake.cancel();
}

// Marks the connection lost, once; every coroutine of that connection sees the new generation
// and ends.
void Session::Impl::lose(uint64_t current) {
    if (current != generation) return;
    ++generation;
    transport->close();
    state = SessionState::Reconnecting;
    for (auto& [id, waiting] : awaitingSuback) waiting->complete(kLostBeforeSuback);
    awaitingSuback.clear();
    outgoing.keepPublications();
    writerWake.cancel();
}

// ---- serving a connection

awaitable<void> Session::Impl::readUntilLost(Connection& connection, uint64_t current) {
    std::exception_ptr thrown;
    try {
        co_await readLoop(connection, current);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) servingFailed(thrown, current);
}

awaitable<void> Session::Impl::readLoop(Connection& connection, uint64_t current) {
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
        keepAlive.received(Clock::now());
        connection.reader.feed(std::string_view(buffer.data(), n));
        delivery.oversizedDropped(connection.reader.takeDropped());
    }
}

MaybeError Session::Impl::handlePacket(RawPacket packet) {
    switch (packet.type()) {
        case PacketType::Publish: {
            auto publish = decodePublish(std::move(packet));
            if (!publish) return publish.error();
            if (publish->qos == 1) sendControl(encodeAck(PacketType::Puback, publish->packetId));
            if (publish->qos == 2) sendControl(encodeAck(PacketType::Pubrec, publish->packetId));
            delivery.messageArrived(std::move(publish->topic), std::move(publish->payload));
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
        case PacketType::Pingresp: keepAlive.answered(); return std::nullopt;
        case PacketType::Puback:
        case PacketType::Pubrec:
        case PacketType::Pubcomp:
        case PacketType::Unsuback: return std::nullopt;
        default: return Error{"protocol error: unexpected packet"};
    }
}

awaitable<void> Session::Impl::writer(std::shared_ptr<Transport> connection, uint64_t current) {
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
        outgoing.takeBatch(kBatchBytes, batch, inFlight);
        if (batch.empty()) continue;
        error_code ec;
        co_await connection->writeAll(asio::buffer(batch), ec);
        if (ec) {
            outgoing.returnUnwritten(inFlight, state == SessionState::Connected);
            lose(current);
            co_return;
        }
        keepAlive.sent(Clock::now());
        for (auto& item : inFlight) {
            if (item.waiter) item.waiter->finish(PublishWaiter::Stage::Written);
        }
    }
}

awaitable<void> Session::Impl::pingWhenIdle(uint64_t current) {
    asio::steady_timer timer(io);
    for (;;) {
        timer.expires_at(keepAlive.nextCheck(Clock::now()));
        error_code ec;
        co_await timer.async_wait(token(ec));
        if (current != generation) co_return;
        switch (keepAlive.check(Clock::now())) {
            case KeepAlive::Step::GiveUp: co_return lose(current);
            case KeepAlive::Step::Ping: sendControl(encodePingreq()); break;
            case KeepAlive::Step::Wait: break;
        }
    }
}

// ---- queueing

uint16_t Session::Impl::nextPacketId() {
    if (++lastPacketId == 0) lastPacketId = 1;
    return lastPacketId;
}

void Session::Impl::sendControl(std::string bytes) {
    outgoing.push(Outgoing{std::move(bytes), false, nullptr});
    writerWake.cancel();
}

void Session::Impl::sendSubscribe(const std::string& filter, uint8_t qos, std::shared_ptr<SubscribeToken> waiting) {
    const uint16_t id = nextPacketId();
    if (waiting) awaitingSuback[id] = std::move(waiting);
    sendControl(encodeSubscribe(id, filter, qos));
}

void Session::Impl::enqueuePublication(Outgoing item) {
    if (state == SessionState::Connected) {
        outgoing.push(std::move(item));
        writerWake.cancel();
        return;
    }
    outgoing.keep(std::move(item));
}

// ---- the public face

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Session::~Session() {
    impl_->io.stop();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
    impl_->delivery.stop();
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
        self.connector.useTls(*tls);
    }
    self.state = SessionState::Connecting;
    self.firstOutcome = std::make_shared<std::promise<MaybeError>>();
    auto future = self.firstOutcome->get_future();
    asio::co_spawn(self.io, self.run(), [&self](std::exception_ptr thrown) {
        if (thrown) self.failForGood(thrown);
    });
    self.ioThread = std::thread([&self] { self.runIoThread(); });
    self.delivery.start();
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
        self.delivery.stop();
    }
    return failure;
}

void Session::setMessageHandler(std::function<void(std::string, std::string)> handler) {
    impl_->delivery.setHandler(std::move(handler));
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

void Session::passTick(std::function<void()> tick) {
    asio::post(impl_->io, [&self = *impl_, tick = std::move(tick)]() mutable { self.delivery.tick(std::move(tick)); });
}

uint8_t Session::protocolLevel() const { return impl_->connector.level(); }

}  // namespace korvane::mqtt
