#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/mqtt/session.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using namespace std::chrono_literals;

namespace {

// A peer that accepts every connection, answers CONNECT with an accepting CONNACK and then
// never reads again, so whatever the client writes piles up until the socket buffers are full.
class StalledBroker {
public:
    StalledBroker() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledBroker() {
        stop_ = true;
        thread_.join();
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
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
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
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

    int listener_ = -1;
    uint16_t port_ = 0;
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

}  // namespace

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
