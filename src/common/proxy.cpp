/*
 * Gathers the proxy settings of an environment and decides whether a host is reached without its
 * proxy. bypassesProxy turns the host into one Target, its text plus its binary address if it has
 * one, then tries the entries of the list from left to right and stops at the first match.
 * entryMatches picks the test for an entry by its form: wildcard, block, address, then name.
 * Nothing is kept between calls, and the views passed around point into the caller's text or the
 * current entry, so they must not outlive them.
 */
#include "common/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <optional>

namespace korvane {

namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one still
// applies.
std::string firstSet(const Environment& env, const char* upper, const char* lower) {
    std::string value = environmentValue(env, upper);
    return value.empty() ? environmentValue(env, lower) : value;
}

std::string_view withoutBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// An IPv4 or IPv6 address in network byte order, with its length in bits; nothing for a name.
struct Address {
    std::array<unsigned char, 16> bytes{};
    int bits = 0;
    bool operator==(const Address&) const = default;
};

std::optional<Address> parseAddress(std::string_view text) {
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string terminated(text);
    Address address;
    if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
        address.bits = 32;
        return address;
    }
    if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        address.bits = 128;
        return address;
    }
    return std::nullopt;
}

// "10.0.0.0/8": the prefix is one to three digits, no longer than its address.
bool inBlock(const Address& address, std::string_view block) {
    const size_t slash = block.find('/');
    const auto network = parseAddress(block.substr(0, slash));
    const std::string_view prefixText = block.substr(slash + 1);
    // Three digits at most keep the sum below at 999 or less, so it cannot overflow.
    if (!network || network->bits != address.bits || prefixText.empty() || prefixText.size() > 3) return false;
    int prefix = 0;
    for (const char c : prefixText) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix > address.bits) return false;
    // Compares bit by bit from the highest: a prefix of 12 checks all of byte 0 and the top four
    // bits of byte 1. A prefix of 0 matches every address of the same family.
    for (int bit = 0; bit < prefix; ++bit) {
        const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        const auto byte = static_cast<size_t>(bit / 8);
        if ((address.bytes[byte] & mask) != (network->bytes[byte] & mask)) return false;
    }
    return true;
}

// "host", "host:port", "[v6]", "[v6]:port", "v6" (an IPv6 address alone has colons of its own).
// Not splitAuthority: an entry is no URL, so a bare IPv6 address has no port and "@" divides nothing.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
    if (entry.starts_with('[')) {
        const size_t close = entry.find(']');
        if (close == std::string_view::npos) return {entry, {}};
        // "[::1]:8080" has close at 4, which leaves ":8080" here and gives "::1" and "8080".
        const std::string_view rest = entry.substr(close + 1);
        return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
    }
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) return {entry, {}};
    return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool nameMatches(std::string_view host, std::string_view pattern, NameScope scope) {
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    if (pattern.starts_with('.')) {
        return host.ends_with(pattern) || (scope == NameScope::ListedHosts && host == pattern.substr(1));
    }
    if (host == pattern) return true;
    // The dot check stops matches inside a label: for "example.com", "a.example.com" has a dot at
    // index 1 and matches, while "badexample.com" has 'd' at index 2 and does not.
    return scope == NameScope::Domains && host.size() > pattern.size() && host.ends_with(pattern) &&
           host[host.size() - pattern.size() - 1] == '.';
}

struct Target {
    std::string host;  // in lower case, without brackets
    std::string_view port;
    std::optional<Address> address;
};

bool entryMatches(const Target& target, const std::string& entry, NameScope scope) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) return target.address && inBlock(*target.address, entry);
    const auto [entryHost, entryPort] = splitHostPort(entry);
    // When the target's port is unknown (empty), an entry that names a port never matches.
    if (!entryPort.empty() && entryPort != target.port) return false;
    // Compared in binary, so "::1" equals "0:0:0:0:0:0:0:1"; a target that is a name has no
    // address and never equals one.
    if (const auto entryAddress = parseAddress(entryHost)) return target.address == entryAddress;
    // An empty pattern would match any host ending in a dot under NameScope::Domains.
    return !entryHost.empty() && nameMatches(target.host, entryHost, scope);
}

}  // namespace

ProxyVariables proxyVariables(const Environment& env) {
    return {firstSet(env, "ALL_PROXY", "all_proxy"), firstSet(env, "HTTP_PROXY", "http_proxy"),
            firstSet(env, "HTTPS_PROXY", "https_proxy"), firstSet(env, "NO_PROXY", "no_proxy")};
}

bool bypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy, NameScope nameScope) {
    Target target{asciiLowerCase(withoutBrackets(host)), port, std::nullopt};
    target.address = parseAddress(target.host);
    while (!noProxy.empty()) {
        const size_t comma = noProxy.find(',');
        const std::string entry = asciiLowerCase(withoutBlanks(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (!entry.empty() && entryMatches(target, entry, nameScope)) return true;
    }
    return false;
}

}  // namespace korvane
