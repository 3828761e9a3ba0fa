/*
 * Covers the steps before an MQTT connection opens: reading the broker address, choosing the
 * credentials, deciding on a SOCKS proxy, and timing the next attempt. The parsed address is what
 * the credential and proxy functions take, so a parsing mistake would show up in their cases as
 * well. The reconnect cases pass in their own time points, so they run without sleeping.
 */
#include <gtest/gtest.h>

#include "mqtt/address.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using namespace std::chrono_literals;

TEST(BrokerAddress, FormsOfTheConfiguredAddress) {
    struct Case {
        const char* url;
        TransportKind kind;
        const char* host;
        const char* port;
        const char* path;
    };
    const Case cases[] = {
        {":1883", TransportKind::Tcp, "127.0.0.1", "1883", ""},
        {"broker.example:1883", TransportKind::Tcp, "broker.example", "1883", ""},
        {"mqtt://h:1", TransportKind::Tcp, "h", "1", ""},
        {"TCP://h:1", TransportKind::Tcp, "h", "1", ""},
        {"ssl://h:8883", TransportKind::Tls, "h", "8883", ""},
        {"tls://h:8883", TransportKind::Tls, "h", "8883", ""},
        {"mqtts://h:8883", TransportKind::Tls, "h", "8883", ""},
        {"mqtt+ssl://h:8883", TransportKind::Tls, "h", "8883", ""},
        {"tcps://[::1]:8883", TransportKind::Tls, "::1", "8883", ""},
        {"tcp://h:65535", TransportKind::Tcp, "h", "65535", ""},
        {"tcp://h", TransportKind::Tcp, "h", "", ""},  // no default port: the connection fails later
        {"ws://u:p@h:9001/mqtt?x=1", TransportKind::WebSocket, "h", "9001", "/mqtt?x=1"},
        {"ws://h", TransportKind::WebSocket, "h", "80", "/"},
        {"wss://h/", TransportKind::SecureWebSocket, "h", "443", "/"},
        {"unix:///run/mqtt.sock", TransportKind::Unix, "", "", "/run/mqtt.sock"},
        {"unix://mqtt.sock", TransportKind::Unix, "mqtt.sock", "", "mqtt.sock"},
        {"unix:///tmp/a%20b.sock", TransportKind::Unix, "", "", "/tmp/a b.sock"},
    };
    for (const Case& c : cases) {
        auto address = parseBrokerAddress(c.url);
        ASSERT_TRUE(address.ok()) << c.url << ": " << address.error().message;
        EXPECT_EQ(address->kind, c.kind) << c.url;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_EQ(address->path, c.path) << c.url;
    }
}

// A port above 65535 is refused here: the name lookup would wrap 70000 to 4464 and connect there.
TEST(BrokerAddress, UnreadableAddressesAndUnknownSchemes) {
    // Port 4294967297 is 2^32 + 1: cut to 32 bits it would read as port 1, so the range check has
    // to come before any narrowing.
    for (const char* url : {"tcp://h:port", "tcp://h o:1", "tcp://u%zz@h:1", "tcp://u:p%4@h:1", "1tcp://h:1",
                            "tcp://[::1:1", "tcp://[::1]1883", "tcp://h%zz:1", "tcp://h<:1", "tcp://h:1\n",
                            "unix:///a%zz", "tcp://127.0.0.1:70000", "ssl://h:65536", "ws://[::1]:99999/mqtt",
                            "127.0.0.1:4294967297"}) {
        const auto address = parseBrokerAddress(url);
        // The port is streamed only if the assertion fails, which is when an address exists to
        // read it from.
        ASSERT_FALSE(address.ok()) << url << " read as port " << address->port;
        EXPECT_EQ(address.error().message, "no servers defined to connect to") << url;
    }
    // These parse well as URLs, so they get the message about the scheme, not the one for
    // unreadable text.
    for (const char* url : {"amqp://h:5672", "http://h:80", "socks5://h:1"})
        EXPECT_EQ(parseBrokerAddress(url).error().message, "unknown protocol") << url;
}

TEST(BrokerAddress, CredentialsFromTheAddressWinAndAreSentOnlyWhenComplete) {
    struct Case {
        const char* url;
        const char* settingsUser;
        const char* settingsPassword;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"tcp://h:1", "su", "sp", "su", "sp"},
        {"tcp://h:1", "", "sp", std::nullopt, std::nullopt},
        {"tcp://h:1", "su", "", "su", std::nullopt},
        {"tcp://a%40b:p%3Aw@h:1", "su", "sp", "a@b", "p:w"},
        {"tcp://only@h:1", "su", "sp", "only", std::nullopt},
        {"tcp://:pw@h:1", "su", "sp", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto address = parseBrokerAddress(c.url);
        ASSERT_TRUE(address.ok()) << c.url;
        auto credentials = connectCredentials(*address, c.settingsUser, c.settingsPassword);
        EXPECT_EQ(credentials.user, c.user) << c.url;
        EXPECT_EQ(credentials.password, c.password) << c.url;
    }
}

TEST(BrokerAddress, SocksProxyFromTheEnvironment) {
    auto tcp = *parseBrokerAddress("tcp://broker.example:1883");
    // The result has three states: an error for an unusable proxy setting, an empty optional for a
    // direct connection, and a value for a proxy to go through.
    auto proxy = socksProxyFor(tcp, {{"all_proxy", "socks5://us%21r:pw@127.0.0.1:1090"}});
    ASSERT_TRUE(proxy.ok());
    ASSERT_TRUE(proxy->has_value());
    EXPECT_EQ((*proxy)->host, "127.0.0.1");
    EXPECT_EQ((*proxy)->port, "1090");
    EXPECT_EQ((*proxy)->user, "us!r");
    EXPECT_EQ((*proxy)->password, "pw");

    // With both spellings set, the upper-case variable wins. A proxy without a port gets 1080.
    auto defaulted = socksProxyFor(tcp, {{"ALL_PROXY", "socks5h://proxy"}, {"all_proxy", "socks5://other:1"}});
    ASSERT_TRUE(defaulted.ok() && defaulted->has_value());
    EXPECT_EQ((*defaulted)->host, "proxy");
    EXPECT_EQ((*defaulted)->port, "1080");
    EXPECT_FALSE((*defaulted)->user.has_value());

    EXPECT_FALSE(socksProxyFor(tcp, {})->has_value());
    // The blank before .example must be trimmed for the entry to match broker.example.
    EXPECT_FALSE(socksProxyFor(tcp, {{"all_proxy", "socks5://p:1"}, {"no_proxy", "x, .example"}})->has_value());
    // WebSocket and Unix sockets never go through the proxy.
    EXPECT_FALSE(socksProxyFor(*parseBrokerAddress("ws://h:1"), {{"all_proxy", "socks5://p:1"}})->has_value());
    // An unsupported proxy scheme is an error; falling back to a direct connection would silently
    // bypass the configured proxy.
    EXPECT_FALSE(socksProxyFor(tcp, {{"all_proxy", "http://p:1"}}).ok());
    const auto wrapping = socksProxyFor(tcp, {{"all_proxy", "socks5://p:70000"}});
    ASSERT_FALSE(wrapping.ok());
    EXPECT_EQ(wrapping.error().message, "proxy: cannot read the proxy address");
}

TEST(BrokerAddress, NoProxyEntries) {
    struct Case {
        const char* host;
        const char* noProxy;
        bool exempt;
    };
    const Case cases[] = {
        {"a.example.com", "*", true},
        {"a.example.com", "example.com", false},
        {"example.com", "example.com", true},
        {"a.example.com", ".example.com", true},
        {"a.example.com", "*.example.com", true},
        {"example.com", ".example.com", true},
        {"badexample.com", ".example.com", false},
        {"EXAMPLE.com", " other , example.COM ", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"::1", "[::1]", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "localhost", false},
        {"h", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(exemptFromProxy(c.host, c.noProxy), c.exempt) << c.host << " / " << c.noProxy;
}

// The broker's port counts for an entry that names one; a name lists that host alone.
TEST(BrokerAddress, NoProxyEntriesWithThePortOfTheBroker) {
    const auto tcp = *parseBrokerAddress("tcp://broker.example:1883");
    // True means the connection goes through the proxy, false that the no_proxy list exempts it.
    const auto through = [&](const char* noProxy) {
        return socksProxyFor(tcp, {{"all_proxy", "socks5://p:1"}, {"no_proxy", noProxy}})->has_value();
    };
    EXPECT_FALSE(through("broker.example:1883"));
    EXPECT_TRUE(through("broker.example:1884"));
    EXPECT_TRUE(through("example"));
    EXPECT_FALSE(through(".example"));
}

// The window for a quick loss is 6 s plus the last wait. The gaps of 6, 7 and 8 s sit exactly on
// that limit and still count as quick; the last gap, 10.001 s against 10 s, is just past it and
// resets the wait.
TEST(ReconnectTiming, QuickLossesBackOffAndSlowOnesReset) {
    ReconnectTiming timing;
    // An hour past the epoch, so the first loss cannot seem close to a time point still at zero.
    const auto t0 = ReconnectTiming::Clock::time_point{} + 1h;
    EXPECT_EQ(timing.afterLoss(t0), 0ms);
    EXPECT_EQ(timing.afterLoss(t0 + 6s), 1s);        // within 6 s of the previous loss
    EXPECT_EQ(timing.afterLoss(t0 + 13s), 2s);       // within 6 s + 1 s
    EXPECT_EQ(timing.afterLoss(t0 + 21s), 4s);       // within 6 s + 2 s
    EXPECT_EQ(timing.afterLoss(t0 + 31s + 1ms), 0ms); // later than 6 s + 4 s: immediate again
}

TEST(ReconnectTiming, FailedAttemptsDoubleToTenMinutesAndResetAfterQuiet) {
    ReconnectTiming timing;
    auto now = ReconnectTiming::Clock::time_point{} + 1h;
    std::vector<ReconnectTiming::Duration> waits;
    for (int i = 0; i < 12; ++i) {
        waits.push_back(timing.afterFailure(now));
        // The next attempt fails as soon as its wait is over, so each gap equals the wait before
        // it and the doubling goes on: 2^9 = 512 s, then 1024 s is capped at 600 s.
        now += waits.back();
    }
    EXPECT_EQ(waits[0], 1s);
    EXPECT_EQ(waits[1], 2s);
    EXPECT_EQ(waits[9], 512s);
    EXPECT_EQ(waits[10], 600s);
    EXPECT_EQ(waits[11], 600s);
    // The loop has already added the last wait, so it is taken off to get the time of the twelfth
    // failure.
    const auto lastFailure = now - waits.back();
    EXPECT_EQ(timing.afterFailure(lastFailure + 660s), 600s);         // not more than 60 s + 600 s later
    // Measured from the failure just recorded at 660 s, not from lastFailure: the gap is 661 s,
    // one second over the limit.
    EXPECT_EQ(timing.afterFailure(lastFailure + 660s + 661s), 1s);    // more: back to 1 s
}
