#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/session.hpp"
#include "mqtt/transport.hpp"
#include "support/loopback.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using namespace std::chrono_literals;

namespace {

// A peer that accepts every connection, answers CONNECT with an accepting CONNACK and then
// never reads again, so whatever the client writes piles up until the socket buffers are full.
class StalledBroker {
public:
    StalledBroker() {
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledBroker() {
        stop_ = true;
        thread_.join();
        for (int fd : connections_) ::close(fd);
    }
    std::string url() const { return "tcp://" + listener_.address(); }
    int connections() const { return accepted_; }
    void dropConnections() {
        std::lock_guard lock(mutex_);
        for (int fd : connections_) ::close(fd);
        connections_.clear();
    }
    // Bytes the client has written that nobody has read.
    size_t unread() {
        std::lock_guard lock(mutex_);
        size_t total = 0;
        for (int fd : connections_) {
            int waiting = 0;
            if (::ioctl(fd, FIONREAD, &waiting) == 0) total += static_cast<size_t>(waiting);
        }
        return total;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{listener_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            char connect[256];
            if (::read(fd, connect, sizeof connect) > 0) {
                const unsigned char connack[] = {0x20, 2, 0, 0};
                (void)!::write(fd, connack, sizeof connack);
            }
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            ++accepted_;
        }
    }

    test::LoopbackListener listener_{4096};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> connections_;
};

SessionOptions optionsFor(const std::string& url) {
    SessionOptions options;
    options.address = *parseBrokerAddress(url);
    return options;
}

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// One accepted connection of the scripted broker.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}

    // The next packet (first header byte, body); nothing once the client has closed, the
    // broker is shutting down, or nothing came for 30 s.
    std::optional<std::pair<uint8_t, std::string>> read() {
        std::string header;
        if (!readExactly(header, 1)) return std::nullopt;
        size_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            std::string digit;
            if (!readExactly(digit, 1)) return std::nullopt;
            length |= size_t(static_cast<uint8_t>(digit[0]) & 0x7f) << shift;
            if ((static_cast<uint8_t>(digit[0]) & 0x80) == 0) break;
        }
        std::string body;
        if (!readExactly(body, length)) return std::nullopt;
        return std::make_pair(static_cast<uint8_t>(header[0]), body);
    }
    void send(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
    // Reads until the client closes or the broker shuts down.
    void drain() {
        while (read()) {
        }
    }

private:
    bool readExactly(std::string& out, size_t n) {
        out.resize(n);
        for (size_t got = 0; got < n;) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 30'000) <= 0) return false;
            const ssize_t r = ::read(fd_, out.data() + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_;
};

// A scripted MQTT peer on loopback for what a real broker will not do: script(peer, index)
// runs on a thread of its own for every accepted connection (index counts from 0), and the
// connection is dropped when it returns.
class ScriptedBroker {
public:
    using Script = std::function<void(Peer&, int index)>;

    explicit ScriptedBroker(Script script) : script_(std::move(script)) {
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~ScriptedBroker() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : scripts_) thread.join();
        for (int fd : fds_) ::close(fd);
    }
    std::string url() const { return "tcp://" + listener_.address(); }
    bool waitConnections(int count, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return accepted_.wait_for(lock, within, [&] { return static_cast<int>(fds_.size()) >= count; });
    }

private:
    void acceptAll() {
        while (!stop_) {
            pollfd ready{listener_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            const int index = static_cast<int>(fds_.size());
            fds_.push_back(fd);
            scripts_.emplace_back([this, fd, index] {
                Peer peer(fd);
                script_(peer, index);
                ::shutdown(fd, SHUT_RDWR);  // a script that returns drops its connection
            });
            accepted_.notify_all();
        }
    }

    Script script_;
    test::LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::vector<int> fds_;
    std::vector<std::thread> scripts_;
};

std::string connack(uint8_t code = 0) { return std::string{0x20, 2, 0, static_cast<char>(code)}; }

// Answers CONNECT and the SUBSCRIBE that follows it.
void acceptAndSubscribe(Peer& peer) {
    peer.read();
    peer.send(connack());
    auto subscribe = peer.read();
    if (subscribe) peer.send(std::string{static_cast<char>(0x90), 3} + subscribe->second.substr(0, 2) + '\0');
}

// What a test collects from the session's callbacks, with the thread each came on.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    std::vector<std::pair<std::string, std::string>> problems;  // text, thread
    std::vector<std::pair<std::string, std::string>> fatal;

    void wire(SessionOptions& options) {
        options.onMessage = [this](std::string, std::string payload) { add(messages, std::move(payload)); };
        options.onProblem = [this](const Error& e) { add(problems, std::make_pair(e.message, threadName())); };
        options.onFatal = [this](const Error& e) { add(fatal, std::make_pair(e.message, threadName())); };
    }
    template <class List, class Item>
    void add(List& list, Item item) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(item));
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds within = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, within, done);
    }
};

namespace asio = boost::asio;

// The transport the address names, with faults a test switches on: a first step that takes
// its time and, like a name lookup, cannot be cut short by close(); a read that throws.
class FaultyTransport final : public Transport {
public:
    FaultyTransport(std::shared_ptr<Transport> inner, std::chrono::milliseconds slowStart,
                    std::shared_ptr<std::atomic<bool>> throwOnRead)
        : inner_(std::move(inner)), slowStart_(slowStart), throwOnRead_(std::move(throwOnRead)) {}

    asio::awaitable<MaybeError> open() override {
        if (slowStart_.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(slowStart_);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return co_await inner_->open();
    }
    asio::awaitable<size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override {
        const size_t n = co_await inner_->readSome(buffer, ec);
        if (throwOnRead_ && throwOnRead_->exchange(false)) throw std::bad_alloc();
        co_return n;
    }
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override {
        co_await inner_->writeAll(buffer, ec);
    }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<Transport> inner_;
    std::chrono::milliseconds slowStart_;
    std::shared_ptr<std::atomic<bool>> throwOnRead_;
};

// Makes the real transport for url; how each one misbehaves is up to shape(call number).
using Shape = std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport> real, int call)>;
void makeTransportsWith(SessionOptions& options, Shape shape, std::shared_ptr<std::atomic<int>> calls) {
    const BrokerAddress address = options.address;
    options.transportFactory = [address, shape, calls](asio::io_context& io) {
        return shape(makeTransport(io, nullptr, address, std::nullopt), (*calls)++);
    };
}

}  // namespace

TEST(MqttSession, ASubscriptionWaitWithADeadlineEndsWithoutAnAnswer) {
    SubscribeToken unanswered;
    EXPECT_EQ(unanswered.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))->message,
              "subscribe was broken by timeout");
    SubscribeToken answered;
    answered.complete(std::nullopt);
    EXPECT_FALSE(answered.waitUntil(std::chrono::steady_clock::now()));
}

TEST(MqttSession, PublishingBeforeAnyConnectionIsNotConnected) {
    Session session(optionsFor("tcp://127.0.0.1:1"));
    EXPECT_EQ(session.publish("t", "x")->message, "not Connected");
    auto failed = session.connect();
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->message.find("connect 127.0.0.1:1"), std::string::npos) << failed->message;
    EXPECT_EQ(session.publish("t", "x")->message, "not Connected");
}

// A stalled connection: the publication being written waits for it; one queued behind it gives
// up after the hand-over time. When the connection then drops, the publication cut off in its
// write is kept for the next connection and its publisher released.
TEST(MqttSession, StalledWriterTimesOutQueuedPublicationsAndALossReleasesTheWriter) {
    StalledBroker broker;
    SessionOptions options = optionsFor(broker.url());
    options.handOverTimeout = 300ms;
    Session session(std::move(options));
    ASSERT_FALSE(session.connect().has_value());
    EXPECT_EQ(session.protocolLevel(), 4);

    const std::string big(12u << 20, 'x');  // beyond what the socket buffers hold (4 MiB each way)
    auto first = std::async(std::launch::async, [&] { return session.publish("t", big); });
    // The second publication must queue behind the first, which is then stuck in its write.
    const auto writing = std::chrono::steady_clock::now() + 30s;
    while (broker.unread() < 1000 && std::chrono::steady_clock::now() < writing) std::this_thread::sleep_for(5ms);
    ASSERT_GE(broker.unread(), 1000u);
    const auto start = std::chrono::steady_clock::now();
    auto second = session.publish("t", "small");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->message, "publish was broken by timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "no write timeout while connected";
    broker.dropConnections();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the loss must end the stalled write";
    EXPECT_FALSE(first.get().has_value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (broker.connections() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GE(broker.connections(), 2);
}

// A handler that throws: reported on the delivery thread, and the next message is delivered.
TEST(MqttSession, HandlerThatThrowsIsReportedAndDeliveryGoesOn) {
    ScriptedBroker broker([](Peer& peer, int) {
        acceptAndSubscribe(peer);
        peer.send(encodePublish("t", "boom"));
        peer.send(encodePublish("t", "next"));
        peer.drain();
    });
    Reports reports;
    SessionOptions options = optionsFor(broker.url());
    reports.wire(options);
    Session session(std::move(options));
    session.setMessageHandler([&reports](std::string, std::string payload) {
        if (payload == "boom") throw std::bad_alloc();
        reports.add(reports.messages, payload);
    });
    ASSERT_FALSE(session.connect().has_value());
    session.subscribe("t", 0);
    ASSERT_TRUE(reports.waitFor([&] { return !reports.messages.empty(); }));
    EXPECT_EQ(reports.messages, std::vector<std::string>{"next"});
    ASSERT_EQ(reports.problems.size(), 1u);
    EXPECT_EQ(reports.problems[0].first, "message handler failed: std::bad_alloc");
    EXPECT_EQ(reports.problems[0].second, "mqtt-delivery");
}

// An exception while serving a connection costs that connection: the session reports it,
// reconnects, subscribes again and receives the next message.
TEST(MqttSession, FaultWhileServingCostsTheConnectionAndTheSessionReconnects) {
    ScriptedBroker broker([](Peer& peer, int index) {
        acceptAndSubscribe(peer);
        peer.send(encodePublish("t", index == 0 ? "first" : "second"));
        peer.drain();
    });
    Reports reports;
    SessionOptions options = optionsFor(broker.url());
    reports.wire(options);
    auto throwOnRead = std::make_shared<std::atomic<bool>>(false);
    makeTransportsWith(options, [throwOnRead](std::shared_ptr<Transport> real, int) -> std::shared_ptr<Transport> {
        return std::make_shared<FaultyTransport>(std::move(real), 0ms, throwOnRead);
    }, std::make_shared<std::atomic<int>>(0));
    Session session(std::move(options));
    ASSERT_FALSE(session.connect().has_value());
    *throwOnRead = true;  // the read that brings the first message throws
    session.subscribe("t", 0);
    ASSERT_TRUE(broker.waitConnections(2, 10s)) << "the session must reconnect";
    ASSERT_TRUE(reports.waitFor([&] { return !reports.messages.empty(); }));
    EXPECT_EQ(reports.messages, std::vector<std::string>{"second"});
    ASSERT_FALSE(reports.problems.empty());
    EXPECT_EQ(reports.problems[0].first, "MQTT connection dropped after a fault, reconnecting: std::bad_alloc");
    EXPECT_TRUE(reports.fatal.empty());
}

// An exception that escapes the session's own loop leaves it deaf: the first connection
// fails with it, and later the owner is told to end the process.
TEST(MqttSession, FaultOutsideServingEndsTheSession) {
    {
        SessionOptions options = optionsFor("tcp://127.0.0.1:1");
        options.transportFactory = [](asio::io_context&) -> std::shared_ptr<Transport> { throw std::bad_alloc(); };
        Session session(std::move(options));
        auto outcome = std::async(std::launch::async, [&] { return session.connect(); });
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "connect() must not hang";
        auto failed = outcome.get();
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->message, "MQTT client stopped: std::bad_alloc");
    }
    ScriptedBroker broker([](Peer& peer, int) { acceptAndSubscribe(peer); });  // then drops it
    Reports reports;
    SessionOptions options = optionsFor(broker.url());
    reports.wire(options);
    makeTransportsWith(options, [](std::shared_ptr<Transport> real, int call) {
        if (call > 0) throw std::bad_alloc();  // the reconnection
        return real;
    }, std::make_shared<std::atomic<int>>(0));
    Session session(std::move(options));
    ASSERT_FALSE(session.connect().has_value());
    session.subscribe("t", 0);
    ASSERT_TRUE(reports.waitFor([&] { return !reports.fatal.empty(); }));
    EXPECT_EQ(reports.fatal[0].first, "MQTT client stopped: std::bad_alloc");
    EXPECT_EQ(reports.fatal[0].second, "mqtt-delivery");
    EXPECT_EQ(session.publish("t", "x")->message, "not Connected");
}

// The connect deadline ends an attempt whatever step it is in, even one that cannot be
// interrupted: the first connection fails in time, and reconnection attempts follow their
// back-off (1 s, then 2 s after the first failure) instead of hanging in that step.
TEST(MqttSession, ConnectDeadlineEndsAnAttemptInAnyStep) {
    {
        SessionOptions options = optionsFor("tcp://127.0.0.1:1");
        options.connectTimeout = 300ms;
        makeTransportsWith(options, [](std::shared_ptr<Transport> real, int) -> std::shared_ptr<Transport> {
            return std::make_shared<FaultyTransport>(std::move(real), 60s, nullptr);
        }, std::make_shared<std::atomic<int>>(0));
        Session session(std::move(options));
        const auto start = std::chrono::steady_clock::now();
        auto outcome = std::async(std::launch::async, [&] { return session.connect(); });
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the deadline must end a slow first step";
        auto failed = outcome.get();
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->message.rfind("connect timeout", 0), 0u) << failed->message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    ScriptedBroker broker([](Peer& peer, int) { acceptAndSubscribe(peer); });
    SessionOptions options = optionsFor(broker.url());
    options.connectTimeout = 300ms;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    makeTransportsWith(options, [&](std::shared_ptr<Transport> real, int call) -> std::shared_ptr<Transport> {
        std::lock_guard lock(mutex);
        attempts.push_back(std::chrono::steady_clock::now());
        if (call == 0) return real;
        return std::make_shared<FaultyTransport>(std::move(real), 60s, nullptr);
    }, std::make_shared<std::atomic<int>>(0));
    Session session(std::move(options));
    ASSERT_FALSE(session.connect().has_value());
    session.subscribe("t", 0);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    auto count = [&] {
        std::lock_guard lock(mutex);
        return attempts.size();
    };
    while (count() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    ASSERT_GE(attempts.size(), 4u) << "reconnection attempts must not hang in a slow step";
    // Attempt 2 comes at once after the loss; each later one after the deadline and its wait.
    EXPECT_GE(attempts[2] - attempts[1], 1200ms);
    EXPECT_LT(attempts[2] - attempts[1], 3s);
    EXPECT_GE(attempts[3] - attempts[2], 2200ms);
    EXPECT_LT(attempts[3] - attempts[2], 4s);
}

// Results dropped while reconnecting are counted by the I/O thread and reported on the
// delivery thread, which may log.
TEST(MqttSession, ResultsDroppedWhileReconnectingAreReportedOffTheIoThread) {
    ScriptedBroker broker([](Peer& peer, int index) {
        if (index == 0) return acceptAndSubscribe(peer);  // then drops the connection
        peer.drain();                                      // later ones never get a CONNACK
    });
    Reports reports;
    SessionOptions options = optionsFor(broker.url());
    reports.wire(options);
    options.maxKeptPublications = 2;
    Session session(std::move(options));
    ASSERT_FALSE(session.connect().has_value());
    session.subscribe("t", 0);
    ASSERT_TRUE(broker.waitConnections(2, 10s));  // reconnecting now
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(session.publish("r", "result").has_value());
    size_t dropped = 0;
    ASSERT_TRUE(reports.waitFor([&] {
        dropped = 0;
        for (const auto& [text, thread] : reports.problems) dropped += std::stoul(text);
        return dropped >= 3;
    }));
    EXPECT_EQ(dropped, 3u);
    for (const auto& [text, thread] : reports.problems) {
        EXPECT_NE(text.find(" dropped while reconnecting: more than 2 results or 8 MiB waiting"), std::string::npos)
            << text;
        EXPECT_EQ(thread, "mqtt-delivery");
    }
}

// A handler slower than the broker: messages wait up to their bound, later ones are dropped and
// counted, and the report comes from the delivery thread once the handler is free again. The
// SUBACK follows the flood, so its arrival shows that the I/O thread has read every message.
TEST(MqttSession, MessagesPastTheWaitingBoundAreDroppedAndReported) {
    std::promise<void> handlerBusy;
    auto busy = handlerBusy.get_future().share();
    ScriptedBroker broker([busy](Peer& peer, int) {
        peer.read();
        peer.send(connack());
        auto subscribe = peer.read();
        if (!subscribe) return;
        peer.send(encodePublish("t", "first"));
        busy.wait_for(10s);
        for (int i = 0; i < 5; ++i) peer.send(encodePublish("t", std::string(399, char('a' + i))));
        peer.send(std::string{static_cast<char>(0x90), 3} + subscribe->second.substr(0, 2) + '\0');
        peer.drain();
    });
    Reports reports;
    SessionOptions options = optionsFor(broker.url());
    reports.wire(options);
    options.maxWaitingMessageBytes = 1000;
    Session session(std::move(options));
    std::promise<void> release;
    auto released = release.get_future().share();
    std::once_flag once;
    session.setMessageHandler([&](std::string, std::string payload) {
        std::call_once(once, [&] {
            handlerBusy.set_value();
            released.wait_for(10s);
        });
        reports.add(reports.messages, payload.substr(0, 1));
    });
    ASSERT_FALSE(session.connect().has_value());
    EXPECT_FALSE(session.subscribe("t", 0)->wait().has_value());
    release.set_value();
    // Two messages of 400 bytes fit in 1000; the other three do not.
    ASSERT_TRUE(reports.waitFor([&] { return reports.messages.size() == 3 && !reports.problems.empty(); }));
    EXPECT_EQ(reports.messages, (std::vector<std::string>{"f", "a", "b"}));
    ASSERT_EQ(reports.problems.size(), 1u);
    EXPECT_EQ(reports.problems[0].first,
              "3 incoming messages dropped: more than 1000 bytes waiting for the message handler");
    EXPECT_EQ(reports.problems[0].second, "mqtt-delivery");
}
