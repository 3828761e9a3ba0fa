/*
 * Turns broker URL text into a BrokerAddress, settles the login and SOCKS proxy that go with it,
 * and computes how long to wait between reconnection attempts. The address comes first:
 * connectCredentials and socksProxyFor both work from the result of parseBrokerAddress. Broker and
 * proxy text pass through the same parseUrl, so both follow the same syntax rules. The parsing
 * functions keep no state, whereas ReconnectTiming remembers earlier losses and failures, so its
 * answers depend on the order of calls.
 */
#include "messaging/mqtt/address.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/proxy.hpp"
#include "common/url.hpp"

namespace korvane::mqtt {

namespace {

const Error kNoServers{"no servers defined to connect to"};

// Host and port are empty strings when absent, but user and password are nullopt, so that "user@"
// and "user:@" stay distinguishable. The scheme is held in lower case and an IPv6 host without its
// brackets.
struct Url {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;
    std::string port;
    std::string path;      // decoded
    std::string rawQuery;  // as written
};

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool validHostByte(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return false;
    // strchr would also match a zero byte, as the string's terminator, but the line above has
    // already refused it. Bytes from 0x80 up pass.
    return std::strchr("<>\"{}|\\^`", c) == nullptr;
}

bool allDigits(std::string_view text) {
    // True for empty text, which is how a missing port, or "host:" with nothing after it, gets
    // through splitHostPort.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Splits "host:port", "[v6]:port", "host" into their parts; nothing when malformed.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort) {
    std::string_view host = hostPort;
    std::string_view port;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:1883" gives
        // host "::1" and port "1883".
        host = hostPort.substr(1, close - 1);
        auto rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    if (!allDigits(port)) return std::nullopt;
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return validHostByte(c); })) return std::nullopt;
    // Decoding comes after the byte check, so an escape can put into the host a byte that would be
    // refused if written plainly.
    auto decodedHost = percentDecode(host, BadEscape::Refuse);
    if (!decodedHost) return std::nullopt;
    return std::pair{*decodedHost, std::string(port)};
}

bool splitUserInfo(std::string_view userInfo, Url& url) {
    const auto colon = userInfo.find(':');
    // The split precedes decoding, so an escaped colon (%3A) stays inside the user name. Without a
    // colon, substr takes the whole text and the password remains unset.
    auto user = percentDecode(userInfo.substr(0, colon), BadEscape::Refuse);
    if (!user) return false;
    url.user = *user;
    if (colon != std::string_view::npos) {
        auto password = percentDecode(userInfo.substr(colon + 1), BadEscape::Refuse);
        if (!password) return false;
        url.password = *password;
    }
    return true;
}

std::optional<Url> parseUrl(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
    Url url;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
    url.scheme = asciiLowerCase(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    // The fragment goes first, so a '?' behind '#' is not taken for the start of a query.
    rest = rest.substr(0, rest.find('#'));
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.rawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // The last '@' ends the user part, so a password may contain one: "u:p@ss@h" gives user
        // "u", password "p@ss" and host "h".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            if (!splitUserInfo(authority.substr(0, at), url)) return std::nullopt;
            authority.remove_prefix(at + 1);
        }
        auto hostPort = splitHostPort(authority);
        if (!hostPort) return std::nullopt;
        url.host = hostPort->first;
        url.port = hostPort->second;
    }
    auto path = percentDecode(rest, BadEscape::Refuse);
    if (!path) return std::nullopt;
    url.path = *path;
    return url;
}

// Matches exactly and relies on parseUrl having lowered the case of the scheme.
std::optional<TransportKind> transportFor(std::string_view scheme) {
    if (scheme == "tcp" || scheme == "mqtt") return TransportKind::Tcp;
    if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "mqtt+ssl" || scheme == "tcps")
        return TransportKind::Tls;
    if (scheme == "ws") return TransportKind::WebSocket;
    if (scheme == "wss") return TransportKind::SecureWebSocket;
    if (scheme == "unix") return TransportKind::Unix;
    return std::nullopt;
}

}  // namespace

Expected<BrokerAddress> parseBrokerAddress(std::string_view mqttUrl) {
    std::string text(mqttUrl);
    if (!text.empty() && text[0] == ':') text = "127.0.0.1" + text;
    if (text.find("://") == std::string::npos) text = "tcp://" + text;
    auto url = parseUrl(text);
    if (!url) return kNoServers;
    auto kind = transportFor(url->scheme);
    if (!kind) return Error{"unknown protocol"};
    BrokerAddress address;
    address.kind = *kind;
    address.host = url->host;
    address.port = url->port;
    address.user = url->user;
    address.password = url->password;
    if (*kind == TransportKind::Unix) {
        address.path = url->host.empty() ? url->path : url->host;
    } else if (*kind == TransportKind::WebSocket || *kind == TransportKind::SecureWebSocket) {
        // The request target keeps the path and query as written; the user part never reaches it.
        address.path = url->path.empty() ? "/" : url->path;
        if (!url->rawQuery.empty()) address.path += "?" + url->rawQuery;
        if (address.port.empty()) address.port = *kind == TransportKind::WebSocket ? "80" : "443";
    }
    return address;
}

Credentials connectCredentials(const BrokerAddress& address, const std::string& user, const std::string& password) {
    std::string chosenUser = user;
    std::string chosenPassword = password;
    // A user in the URL replaces the configured pair as a whole: if the URL has no password, the
    // configured one is not sent with the URL's user.
    if (address.user) {
        chosenUser = *address.user;
        chosenPassword = address.password.value_or("");
    }
    Credentials out;
    // MQTT 3.1.1 forbids a password without a user name, so an empty user drops the password too.
    if (!chosenUser.empty()) {
        out.user = chosenUser;
        if (!chosenPassword.empty()) out.password = chosenPassword;
    }
    return out;
}

MaybeError checkTlsFilesPaired(const TlsFiles& files) {
    if (!files.certificate.empty() && files.key.empty())
        return Error{"client key: not set beside client certificate " + files.certificate};
    if (files.certificate.empty() && !files.key.empty())
        return Error{"client certificate: not set beside client key " + files.key};
    return std::nullopt;
}

bool exemptFromProxy(std::string_view host, std::string_view noProxy, std::string_view port) {
    return bypassesProxy(host, port, noProxy, NameScope::ListedHosts);
}

// Success with an empty optional means a direct connection; an Error means a proxy applies but its
// setting is unusable.
Expected<std::optional<SocksProxy>> socksProxyFor(const BrokerAddress& address, const Environment& env) {
    if (address.kind != TransportKind::Tcp && address.kind != TransportKind::Tls) return std::optional<SocksProxy>{};
    const ProxyVariables variables = proxyVariables(env);
    std::string proxyText = variables.all;
    if (proxyText.empty()) return std::optional<SocksProxy>{};
    // Checked before the proxy text is parsed, so a malformed proxy setting does not stop a
    // connection to an exempt host.
    if (exemptFromProxy(address.host, variables.noProxy, address.port)) return std::optional<SocksProxy>{};
    if (proxyText.find("://") == std::string::npos) proxyText = "socks5://" + proxyText;
    auto url = parseUrl(proxyText);
    // The message leaves out the proxy text, which may contain a password.
    if (!url || url->host.empty()) return Error{"proxy: cannot read the proxy address"};
    if (url->scheme != "socks5" && url->scheme != "socks5h") return Error{"proxy: unknown scheme: " + url->scheme};
    SocksProxy proxy{url->host, url->port.empty() ? "1080" : url->port, url->user, url->password};
    return std::optional<SocksProxy>{std::move(proxy)};
}

ReconnectTiming::Duration ReconnectTiming::afterLoss(Clock::time_point now) {
    using namespace std::chrono_literals;
    // The previous wait widens the window because lastLoss_ is taken before that wait is slept.
    // The first loss gives 0; another within 6 s gives 1 s, the next within 7 s gives 2 s, and so
    // on up to 10 min. A connection that outlasts the window brings the wait back to 0.
    const bool quick = lastLoss_ && now - *lastLoss_ <= 6s + lossWait_;
    if (!quick) {
        lossWait_ = 0ms;
    } else {
        lossWait_ = lossWait_ == 0ms ? Duration{1s} : std::min<Duration>(lossWait_ * 2, 10min);
    }
    lastLoss_ = now;
    return lossWait_;
}

ReconnectTiming::Duration ReconnectTiming::afterFailure(Clock::time_point now) {
    using namespace std::chrono_literals;
    // Failures are spaced by at least the previous wait, so a fixed 60 s window would make every
    // failure after a long wait look fresh. Close failures give 1 s, 2 s, 4 s up to 512 s, then 10
    // min. Nothing resets this on success; only a long enough gap does.
    const bool fresh = !lastFailure_ || now - *lastFailure_ > 60s + failureWait_;
    failureWait_ = fresh ? Duration{1s} : std::min<Duration>(failureWait_ * 2, 10min);
    lastFailure_ = now;
    return failureWait_;
}

}  // namespace korvane::mqtt
