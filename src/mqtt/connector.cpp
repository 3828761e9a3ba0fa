#include "mqtt/connector.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvane::mqtt {

namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

std::string generatedClientId() {
    // MQTT 3.1 allows at most 23 characters and mosquitto refuses an empty identifier there.
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string id = "korvane-";
    while (id.size() < 23) id.push_back(digits[random() % 16]);
    return id;
}

}  // namespace

struct Connector::AttemptFailure {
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
struct Connector::AttemptRace {
    explicit AttemptRace(asio::io_context& io) : settled(io) {}
    asio::steady_timer settled;
    AttemptFailure failure;
    std::optional<Connection> connection;
    std::exception_ptr thrown;
    bool done = false;
};

Connector::Connector(asio::io_context& io, const SessionOptions& options) : io_(io), options_(options) {}

awaitable<Expected<Connection>> Connector::first() {
    AttemptFailure failure;
    auto connection = co_await attempt(kLevel311, failure);
    if (connection) {
        level_ = kLevel311;
        co_return connection;
    }
    if (!failure.worthFallback()) co_return connection;
    AttemptFailure fallbackFailure;
    connection = co_await attempt(kLevel31, fallbackFailure);
    if (!connection) co_return Error{failure.error.message + "; MQTT 3.1 fallback: " + connection.error().message};
    level_ = kLevel31;
    co_return connection;
}

awaitable<Connection> Connector::again() {
    co_await sleep(timing_.afterLoss(Clock::now()));
    for (;;) {
        AttemptFailure failure;
        auto connection = co_await attempt(level_, failure);
        if (connection) co_return std::move(*connection);
        co_await sleep(timing_.afterFailure(Clock::now()));
    }
}

std::shared_ptr<Transport> Connector::newTransport() {
    if (options_.transportFactory) return options_.transportFactory(io_);
    return makeTransport(io_, tls_.get(), options_.address, options_.proxy);
}

// The attempt ends at the deadline whatever step it is in; the steps' coroutine, should it
// still be waiting on a lookup, finds the transport closed and goes no further.
awaitable<Expected<Connection>> Connector::attempt(uint8_t protocolLevel, AttemptFailure& failure) {
    auto opened = newTransport();
    auto race = std::make_shared<AttemptRace>(io_);
    race->settled.expires_after(options_.connectTimeout);
    asio::co_spawn(io_, handshake(opened, protocolLevel, race), [race](std::exception_ptr thrown) {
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
                              std::to_string(options_.connectTimeout.count() / 1000) + " s"};
    }
    co_return failure.error;
}

awaitable<void> Connector::handshake(std::shared_ptr<Transport> opened, uint8_t protocolLevel,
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
    request.keepAliveSeconds = static_cast<uint16_t>(options_.keepAlive.count() / 1000);
    request.user = options_.credentials.user;
    request.password = options_.credentials.password;
    const std::string connect = encodeConnect(request);
    error_code ec;
    co_await opened->writeAll(asio::buffer(connect), ec);
    Connection connection{opened, PacketReader(options_.maxPacketBytes)};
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

awaitable<void> Connector::sleep(ReconnectTiming::Duration wait) {
    if (wait.count() == 0) co_return;
    asio::steady_timer timer(io_);
    timer.expires_after(wait);
    error_code ec;
    co_await timer.async_wait(token(ec));
}

}  // namespace korvane::mqtt
