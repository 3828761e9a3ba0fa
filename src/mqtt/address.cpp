/*
 * Splits broker and proxy addresses into their parts, settles which credentials go out, and
 * computes the waits between reconnection attempts. Both kinds of address pass through parseUrl,
 * which cuts the text at its delimiters before decoding escapes, so an escaped delimiter cannot
 * move a boundary. The callers then judge the scheme, since parseUrl accepts any well-formed one.
 * The free functions keep no state; ReconnectTiming remembers the last loss and the last failure
 * separately, and neither sequence resets the other.
 */
#include "mqtt/address.hpp"

#include <algorithm>
#include <cstring>

#include "common/proxy.hpp"
#include "common/url.hpp"

namespace korvane::mqtt {

namespace {

const Error kNoServers{"no servers defined to connect to"};

// The scheme is stored in lower case and the port stays text. A missing user is unset, which
// differs from an empty one: connectCredentials treats the two differently.
struct Url {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;
    std::string port;
    std::string path;      // decoded
    std::string rawQuery;  // as written
};

// The bytes a host may hold besides escapes; what the URL's delimiters cut off never gets here.
bool validHostByte(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return false;
    // strchr would also match the terminating NUL, but byte 0 is already refused above. Bytes from
    // 0x80 up match nothing and pass.
    return std::strchr("<>\"{}|\\^`", c) == nullptr;
}

// User information, host and port of the authority; false when one of them is malformed. A port
// above 65535 is malformed too: the name lookup would take it modulo 65536 and reach another port.
bool readAuthority(std::string_view text, Url& url) {
    const Authority authority = splitAuthority(text);
    if (authority.brackets == Brackets::Unclosed || authority.brackets == Brackets::TextAfter) return false;
    if (authority.userInfo) {
        auto userInfo = decodeUserInfo(*authority.userInfo);
        if (!userInfo) return false;
        url.user = std::move(userInfo->user);
        url.password = std::move(userInfo->password);
    }
    // An empty port is accepted here and left for the callers, which fill in a default where they
    // have one.
    if (!authority.port.empty() && !portNumber(authority.port)) return false;
    // This looks at the host as written, where a percent sign is allowed; broken escapes are
    // refused by the decoding that follows.
    if (!std::all_of(authority.host.begin(), authority.host.end(), validHostByte)) return false;
    auto host = percentDecode(authority.host, BadEscape::Refuse);
    if (!host) return false;
    url.host = std::move(*host);
    url.port = std::string(authority.port);
    return true;
}

std::optional<Url> parseUrl(std::string_view text) {
    // Tested on the raw text, so a control byte anywhere, even in the query, refuses the whole
    // URL.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
    const UrlComponents components = splitUrl(text);
    if (!components.scheme || !validScheme(*components.scheme)) return std::nullopt;
    Url url;
    url.scheme = asciiLowerCase(*components.scheme);
    url.rawQuery = components.query.value_or("");
    if (components.authority && !readAuthority(*components.authority, url)) return std::nullopt;
    auto path = percentDecode(components.path, BadEscape::Refuse);
    if (!path) return std::nullopt;
    url.path = std::move(*path);
    return url;
}

// Compares exactly, so it relies on parseUrl having lowered the scheme: "MQTTS" arrives as
// "mqtts".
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
        // Only the WebSocket kinds get a default port here; for TCP and TLS a missing port stays
        // empty in the result.
        if (address.port.empty()) address.port = *kind == TransportKind::WebSocket ? "80" : "443";
    }
    return address;
}

Credentials connectCredentials(const BrokerAddress& address, const std::string& user, const std::string& password) {
    std::string chosenUser = user;
    std::string chosenPassword = password;
    // Tests presence, not content: an empty user in the address still displaces the configured
    // pair, and then no credentials go out at all.
    if (address.user) {
        chosenUser = *address.user;
        // Falling back to an empty string keeps the configured password from being sent with the
        // address's user.
        chosenPassword = address.password.value_or("");
    }
    Credentials out;
    if (!chosenUser.empty()) {
        out.user = chosenUser;
        if (!chosenPassword.empty()) out.password = chosenPassword;
    }
    return out;
}

// Both set or both empty passes. Only the path strings are compared; no file is opened.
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

// Has three outcomes: an error, an empty optional for a direct connection, or a proxy. WebSocket
// and Unix addresses get the empty optional whatever the environment says.
Expected<std::optional<SocksProxy>> socksProxyFor(const BrokerAddress& address, const Environment& env) {
    if (address.kind != TransportKind::Tcp && address.kind != TransportKind::Tls) return std::optional<SocksProxy>{};
    const ProxyVariables variables = proxyVariables(env);
    std::string proxyText = variables.all;
    if (proxyText.empty()) return std::optional<SocksProxy>{};
    // Comes before the proxy text is parsed, so an unreadable proxy address is no error for an
    // exempt broker.
    if (exemptFromProxy(address.host, variables.noProxy, address.port)) return std::optional<SocksProxy>{};
    if (proxyText.find("://") == std::string::npos) proxyText = "socks5://" + proxyText;
    auto url = parseUrl(proxyText);
    if (!url || url->host.empty()) return Error{"proxy: cannot read the proxy address"};
    if (url->scheme != "socks5" && url->scheme != "socks5h") return Error{"proxy: unknown scheme: " + url->scheme};
    // socks5 and socks5h give the same result; the difference between them is not passed on.
    SocksProxy proxy{url->host, url->port.empty() ? "1080" : url->port, url->user, url->password};
    return std::optional<SocksProxy>{std::move(proxy)};
}

ReconnectTiming::Duration ReconnectTiming::afterLoss(Clock::time_point now) {
    using namespace std::chrono_literals;
    // The previous wait is added because it was spent before the connection could come up. Losses
    // at 0 s, 5 s and 11 s give waits of 0, 1 s and 2 s: 5 is within 6 + 0, and 6 is within 6 + 1.
    const bool quick = lastLoss_ && now - *lastLoss_ <= 6s + lossWait_;
    if (!quick) {
        lossWait_ = 0ms;
    } else {
        // Doubling zero would stay at zero, so the first quick loss starts at 1 s. After 512 s the
        // next step is cut to 600 s.
        lossWait_ = lossWait_ == 0ms ? Duration{1s} : std::min<Duration>(lossWait_ * 2, 10min);
    }
    lastLoss_ = now;
    return lossWait_;
}

ReconnectTiming::Duration ReconnectTiming::afterFailure(Clock::time_point now) {
    using namespace std::chrono_literals;
    // Only elapsed time resets this sequence; a successful connection does not. After a wait of 32
    // s, a failure up to 92 s after the previous one doubles the wait to 64 s, and a later one
    // starts again at 1 s.
    const bool fresh = !lastFailure_ || now - *lastFailure_ > 60s + failureWait_;
    failureWait_ = fresh ? Duration{1s} : std::min<Duration>(failureWait_ * 2, 10min);
    lastFailure_ = now;
    return failureWait_;
}

}  // namespace korvane::mqtt
