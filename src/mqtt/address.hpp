// Where the broker is and how to reach it: the broker address as the device configuration
// writes it, the credentials that go into CONNECT, the device's certificate for a TLS broker and
// the SOCKS5 proxy of the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"

namespace korvane::mqtt {

enum class TransportKind { Tcp, Tls, WebSocket, SecureWebSocket, Unix };

struct BrokerAddress {
    TransportKind kind = TransportKind::Tcp;
    std::string host;  // without IPv6 brackets
    std::string port;  // as written; empty when the address has none
    std::string path;  // WebSocket: the request target; Unix: the socket's path
    std::optional<std::string> user;      // from the URL's user information, percent-decoded
    std::optional<std::string> password;  // likewise
};

// ":1883" means 127.0.0.1:1883 and an address without "://" is plain TCP. Fails with
// "no servers defined to connect to" when the text is not a URL (a port above 65535 included)
// and "unknown protocol" for a scheme no transport serves.
Expected<BrokerAddress> parseBrokerAddress(std::string_view mqttUrl);

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// A user name in the address replaces the configured pair. The user name goes out only when
// not empty, the password only when it and the user name are both not empty.
Credentials connectCredentials(const BrokerAddress& address, const std::string& user, const std::string& password);

// The files of a TLS connection, as paths; an empty path is unset. The device proves who it is
// with certificate (PEM, the device's certificate first, then any intermediate CAs) and key (its
// PEM private key, unencrypted: nobody is there to type a passphrase). authority, when set, is
// the PEM bundle that verifies the broker in place of the system's trust store.
struct TlsFiles {
    std::string certificate;
    std::string key;
    std::string authority;
};

// A certificate without its key, or a key without its certificate, can only be a mistake:
// "client key: not set beside client certificate <path>" (or the other way round).
MaybeError checkTlsFilesPaired(const TlsFiles& files);

struct SocksProxy {
    std::string host;
    std::string port;  // 1080 when the proxy URL names none
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// The SOCKS5 proxy for a TCP or TLS connection to the broker, from ALL_PROXY / all_proxy,
// unless NO_PROXY / no_proxy exempts the broker's host. Nothing: connect directly.
Expected<std::optional<SocksProxy>> socksProxyFor(const BrokerAddress& address, const Environment& env);

// Whether NO_PROXY exempts the broker at host and port (empty: not known): the hosts it lists,
// as bypassesProxy (common/proxy.hpp) reads them with NameScope::ListedHosts.
bool exemptFromProxy(std::string_view host, std::string_view noProxy, std::string_view port = {});

// The reconnection waits after lost connections and failed attempts.
class ReconnectTiming {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    // The wait before the first attempt after a loss: none, unless the loss follows the
    // previous one within 6 s plus the previous wait; then 1 s, doubling, at most 10 minutes.
    Duration afterLoss(Clock::time_point now);
    // The wait after a failed attempt: 1 s, doubling, at most 10 minutes; back to 1 s once
    // more than 60 s plus the previous wait have passed since the previous failure.
    Duration afterFailure(Clock::time_point now);

private:
    std::optional<Clock::time_point> lastLoss_;
    Duration lossWait_{0};
    std::optional<Clock::time_point> lastFailure_;
    Duration failureWait_{0};
};

}  // namespace korvane::mqtt
