// The service manager's notifications and the watchdog, against a datagram socket standing in for
// the manager's and a real MQTT session on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "mqtt/session.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// The manager's end: a datagram socket bound to a path or an abstract name ('@').
class ManagerSocket {
public:
    explicit ManagerSocket(std::string address) : address_(std::move(address)) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path, address_.data(), address_.size());
        if (address_[0] == '@') where.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
        bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&where), length) == 0;
    }
    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }

    // The next datagram, or nothing when none comes within wait.
    std::optional<std::string> next(std::chrono::milliseconds wait = 10s) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        char buffer[256];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }
    // What came so far, without waiting.
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        while (auto datagram = next(0ms)) got.push_back(*datagram);
        return got;
    }

private:
    std::string address_;
    UniqueFd fd_;
    bool bound_ = false;
};

std::string abstractAddress() { return "@korvane-test-notify-" + std::to_string(::getpid()); }

// An MQTT peer on loopback that accepts one connection, answers its CONNECT and then sends what
// it is told to; it can go away (the broker is down) while the client goes on reconnecting.
class OneConnectionBroker {
public:
    std::string url() const { return "tcp://" + listener_->address(); }

    // Waits for the connection and answers its CONNECT.
    bool accept() {
        pollfd ready{listener_->fd(), POLLIN, 0};
        if (::poll(&ready, 1, 10'000) <= 0) return false;
        connection_.reset(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
        char connect[256];
        if (!connection_.valid() || ::read(connection_.get(), connect, sizeof connect) <= 0) return false;
        const unsigned char connack[] = {0x20, 2, 0, 0};
        return ::write(connection_.get(), connack, sizeof connack) == sizeof connack;
    }
    void publish(const std::string& topic, const std::string& payload) {
        std::string packet(1, '\x30');
        packet += static_cast<char>(2 + topic.size() + payload.size());  // short packets only
        packet += static_cast<char>(topic.size() >> 8);
        packet += static_cast<char>(topic.size() & 0xff);
        packet += topic + payload;
        ASSERT_EQ(::write(connection_.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    }
    // The connection and the listener close: every reconnection is refused.
    void goAway() {
        connection_.reset();
        listener_.reset();
    }

private:
    std::unique_ptr<test::LoopbackListener> listener_ = std::make_unique<test::LoopbackListener>();
    UniqueFd connection_;
};

// A message handler that holds the delivery thread on "hold" until released.
class HoldingHandler {
public:
    void operator()(const std::string& payload) {
        if (payload != "hold") return;
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return released_; });
        holding_ = false;
    }
    bool waitHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// The agent's log in a file of the test's own, for the watchdog's line about a withheld ping.
class TestLog {
public:
    TestLog() {
        fd_ = ::open((dir_.str() + "/korvane.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        procLog = initError(fd_);
    }
    ~TestLog() {
        procLog = Logger{};
        ::close(fd_);
    }
    size_t count(const std::string& part) const {
        auto text = readWholeFile(dir_.str() + "/korvane.log");
        size_t found = 0;
        for (size_t at = text ? text->find(part) : std::string::npos; at != std::string::npos;
             at = text->find(part, at + 1))
            ++found;
        return found;
    }
    bool waitCount(const std::string& part, size_t atLeast) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (count(part) < atLeast) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    test::TempDir dir_{"watchdog"};
    int fd_ = -1;
};

}  // namespace

TEST(ServiceNotifier, SendsEachStateAsOneDatagramToAPathOrAnAbstractAddress) {
    test::TempDir dir("notify");
    for (const std::string& address : {dir.str() + "/notify.sock", abstractAddress()}) {
        SCOPED_TRACE(address);
        ManagerSocket manager(address);
        ASSERT_TRUE(manager.bound());
        auto notifier = ServiceNotifier::forAddress(address, 0us);
        ASSERT_TRUE(notifier.ok()) << notifier.error().message;
        EXPECT_TRUE(notifier->active());
        EXPECT_FALSE(notifier->send("READY=1").has_value());
        EXPECT_FALSE(notifier->send("STOPPING=1").has_value());
        EXPECT_EQ(manager.next(), "READY=1");
        EXPECT_EQ(manager.next(), "STOPPING=1");
    }
    auto nobody = ServiceNotifier::forAddress(dir.str() + "/nobody.sock", 0us);
    ASSERT_TRUE(nobody.ok());
    EXPECT_TRUE(nobody->send("READY=1").has_value());
}

// The variables are taken out of the environment, so that no child process speaks for the agent.
TEST(ServiceNotifier, TakesItsSettingsOutOfTheEnvironment) {
    const std::string address = abstractAddress();
    const std::string ourPid = std::to_string(::getpid());
    struct Case {
        std::optional<std::string> socket, usec, pid;
        bool ok, active;
        std::chrono::microseconds watchdog;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "4000000", std::nullopt, true, false, 0us},  // run by hand
        {address, std::nullopt, std::nullopt, true, true, 0us},
        {address, "4000000", std::nullopt, true, true, 4s},
        {address, "4000000", ourPid, true, true, 4s},
        {address, "4000000", "1", true, true, 0us},  // another process's watchdog
        {address, "soon", std::nullopt, true, true, 0us},
        {"notify.sock", std::nullopt, std::nullopt, false, false, 0us},  // neither a path nor abstract
        {"/" + std::string(200, 'x'), std::nullopt, std::nullopt, false, false, 0us},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        test::ScopedEnv socket("NOTIFY_SOCKET", c.socket), usec("WATCHDOG_USEC", c.usec), pid("WATCHDOG_PID", c.pid);
        auto notifier = ServiceNotifier::fromEnvironment();
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
            EXPECT_EQ(std::getenv(name), nullptr) << name;
        ASSERT_EQ(notifier.ok(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(notifier->active(), c.active);
        EXPECT_EQ(notifier->watchdogTimeout(), c.watchdog);
        auto watchdog = Watchdog::start(*notifier, [](std::function<void()> tick) { tick(); });
        ASSERT_TRUE(watchdog.ok());
        EXPECT_EQ(*watchdog != nullptr, c.watchdog.count() > 0) << "a thread only for a watchdog timeout";
    }
}

// SIGTERM still ends the process at once, by the signal, after STOPPING=1 has gone out.
TEST(ServiceNotifier, SigtermSaysStoppingAndStillEndsTheProcess) {
    ManagerSocket manager(abstractAddress());
    ASSERT_TRUE(manager.bound());
    auto notifier = ServiceNotifier::forAddress(manager.address(), 0us);
    ASSERT_TRUE(notifier.ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        notifier->stoppingBeforeTermination();
        ::kill(::getpid(), SIGTERM);
        ::_exit(0);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

// The watchdog's tick passes the session's I/O thread and its delivery thread: the pings stop
// while the delivery thread is held by a message handler and come back when it is let go; a
// broker that goes away does not stop them, since both threads go on while the session
// reconnects.
TEST(Watchdog, PingsOnlyWhileTheSessionsThreadsGoOnWhetherConnectedOrNot) {
    TestLog log;
    OneConnectionBroker broker;
    HoldingHandler handler;
    mqtt::SessionOptions options;
    options.address = *mqtt::parseBrokerAddress(broker.url());
    options.onMessage = [&handler](std::string, std::string payload) { handler(payload); };
    mqtt::Session session(std::move(options));
    std::thread accepting([&broker] { EXPECT_TRUE(broker.accept()); });
    ASSERT_FALSE(session.connect());
    accepting.join();

    ManagerSocket manager(abstractAddress());
    ASSERT_TRUE(manager.bound());
    auto notifier = ServiceNotifier::forAddress(manager.address(), 1s);
    ASSERT_TRUE(notifier.ok());
    auto watchdog = Watchdog::start(*notifier, [&session](std::function<void()> tick) {
        session.passTick(std::move(tick));
    });
    ASSERT_TRUE(watchdog.ok() && *watchdog);
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");

    const std::string withheld = "watchdog: the last tick has not come back after ";
    broker.publish("/korvane/t", "hold");
    ASSERT_TRUE(handler.waitHolding());
    // A tick that came back before the hold may still bring one ping; after the first withheld
    // one, none comes while the thread is held.
    ASSERT_TRUE(log.waitCount(withheld, 1));
    manager.drain();
    ASSERT_TRUE(log.waitCount(withheld, 3));
    EXPECT_EQ(manager.drain(), std::vector<std::string>{});

    handler.release();
    EXPECT_EQ(manager.next(), "WATCHDOG=1");

    broker.goAway();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(manager.next(), "WATCHDOG=1") << i;
    EXPECT_EQ(log.count(withheld), 3u);
}
