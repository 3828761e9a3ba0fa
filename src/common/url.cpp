#include "common/url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>

#include "common/text.hpp"

namespace korvane {

namespace {

// The five components of RFC 3986 as written; an absent component differs from an empty one
// ("http://h/x?" has an empty query, "http://h/x" none).
struct Components {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// A blank or control byte cannot stand in a URL; refusing it here keeps it out of request
// lines and headers.
bool hasBlankOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validScheme(std::string_view scheme) {
    return !scheme.empty() && isAlpha(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// The split of RFC 3986 appendix B: any text divides into these components; whether they are
// well formed is checked afterwards.
Components split(std::string_view text) {
    Components parts;
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    if (const auto colon = text.find(':'); colon != std::string_view::npos && colon > 0 &&
                                           text.substr(0, colon).find('/') == std::string_view::npos) {
        parts.scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto slash = text.find('/');
        parts.authority = std::string(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

std::string recomposed(const Components& parts) {
    std::string url;
    if (parts.scheme) url += *parts.scheme + ":";
    if (parts.authority) url += "//" + *parts.authority;
    url += parts.path;
    if (parts.query) url += "?" + *parts.query;
    if (parts.fragment) url += "#" + *parts.fragment;
    return url;
}

void dropLastSegment(std::string& output) {
    const auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4: "." and ".." segments go, each ".." with the segment before it, and a
// ".." never climbs above the root.
std::string withoutDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            dropLastSegment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const auto end = input.find('/', 1);
            output += input.substr(0, end);
            input = end == std::string_view::npos ? std::string_view{} : input.substr(end);
        }
    }
    return output;
}

// A registered name: unreserved bytes, sub-delimiters and escapes, and bytes from 0x80 up for
// internationalised names.
bool validRegName(std::string_view host) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
    return std::all_of(host.begin(), host.end(), [](char c) {
        return isAlpha(c) || isAsciiDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
               kAllowed.find(c) != std::string_view::npos;
    });
}

// "[address]" or "[address%25zone]" (RFC 6874), the address one inet_pton accepts.
bool validIpLiteral(std::string_view literal) {
    std::string_view address = literal.substr(1, literal.size() - 2);
    if (const auto zone = address.find("%25"); zone != std::string_view::npos) {
        if (zone + 3 == address.size() || !validRegName(address.substr(zone + 3))) return false;
        address = address.substr(0, zone);
    }
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

bool validPort(std::string_view port) {
    unsigned long value = 0;
    for (char c : port) {
        if (!isAsciiDigit(c)) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// Host and port of an authority; the user information before the last "@" is dropped.
Expected<UrlParts> hostAndPort(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    UrlParts parts;
    std::string_view host = authority;
    std::string_view rest;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !validIpLiteral(authority.substr(0, close + 1)))
            return Error{"invalid IPv6 address"};
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return Error{"invalid host"};
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    if (!rest.empty()) rest.remove_prefix(1);  // the ":"; an empty port names none
    if (!validPort(rest)) return Error{"invalid port"};
    if (!validRegName(host) && !host.starts_with('[')) return Error{"invalid host"};
    parts.host = std::string(host);
    parts.port = std::string(rest);
    return parts;
}

Error parseError(const std::string& text, const Error& reason) { return reason.wrap("parse \"" + text + "\""); }

// An absolute URL with its components checked, host and port among them.
Expected<Components> checkedUrl(const std::string& url, UrlParts& parts) {
    if (hasBlankOrControl(url)) return parseError(url, Error{"malformed input"});
    Components components = split(url);
    if (!components.scheme) return parseError(url, Error{"missing scheme"});
    if (!validScheme(*components.scheme)) return parseError(url, Error{"invalid scheme"});
    parts.scheme = asciiLowerCase(*components.scheme);
    if (components.authority) {
        auto hostPort = hostAndPort(*components.authority);
        if (!hostPort) return parseError(url, hostPort.error());
        parts.host = std::move(hostPort->host);
        parts.port = std::move(hostPort->port);
    }
    // A file: URL names a path on this machine; every other scheme needs somewhere to go.
    if (parts.host.empty() && parts.scheme != "file") return parseError(url, Error{"missing host"});
    return components;
}

// The base's directory followed by a relative path (RFC 3986 section 5.2.3).
std::string merged(const Components& base, std::string_view relativePath) {
    if (base.authority && base.path.empty()) return "/" + std::string(relativePath);
    const auto slash = base.path.rfind('/');
    if (slash == std::string::npos) return std::string(relativePath);
    return base.path.substr(0, slash + 1) + std::string(relativePath);
}

// RFC 3986 section 5.2.2, strict.
Components resolved(const Components& base, const Components& reference) {
    Components target;
    if (reference.scheme) {
        target = reference;
        target.path = withoutDotSegments(reference.path);
    } else {
        if (reference.authority) {
            target.authority = reference.authority;
            target.path = withoutDotSegments(reference.path);
            target.query = reference.query;
        } else if (reference.path.empty()) {
            target.path = base.path;
            target.query = reference.query ? reference.query : base.query;
            target.authority = base.authority;
        } else {
            target.path = withoutDotSegments(reference.path.starts_with('/') ? reference.path
                                                                             : merged(base, reference.path));
            target.query = reference.query;
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    target.scheme = asciiLowerCase(*target.scheme);
    target.fragment = reference.fragment;
    return target;
}

}  // namespace

Expected<UrlParts> parseUrl(const std::string& url) {
    UrlParts parts;
    auto components = checkedUrl(url, parts);
    if (!components) return components.error();
    parts.path = *percentDecode(withoutDotSegments(components->path), BadEscape::Keep);
    if (parts.path.empty()) parts.path = "/";
    parts.hasQuery = components->query.has_value();
    parts.query = components->query.value_or("");
    return parts;
}

namespace {

bool standsInTarget(unsigned char c, std::string_view alsoEncode) {
    static constexpr std::string_view kNeverRaw = "\"#<>\\^`{|}";
    if (c <= 0x20 || c >= 0x7f) return false;
    return kNeverRaw.find(static_cast<char>(c)) == std::string_view::npos &&
           alsoEncode.find(static_cast<char>(c)) == std::string_view::npos;
}

void appendEncoded(std::string& out, std::string_view text, std::string_view alsoEncode) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (standsInTarget(byte, alsoEncode)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
}

}  // namespace

std::string requestTargetOf(std::string_view decodedPath, std::string_view query, bool hasQuery) {
    std::string target;
    appendEncoded(target, decodedPath.empty() ? "/" : decodedPath, "%?");
    if (hasQuery) {
        target += '?';
        appendEncoded(target, query, "");
    }
    return target;
}

Expected<std::string> resolveUrl(const std::string& base, const std::string& reference) {
    UrlParts baseParts;
    auto baseComponents = checkedUrl(base, baseParts);
    if (!baseComponents) return baseComponents.error();
    if (hasBlankOrControl(reference)) return parseError(reference, Error{"malformed input"});
    Components referenceComponents = split(reference);
    if (referenceComponents.scheme && !validScheme(*referenceComponents.scheme))
        return parseError(reference, Error{"invalid scheme"});
    return recomposed(resolved(*baseComponents, referenceComponents));
}

std::optional<std::string> percentDecode(std::string_view text, BadEscape badEscape) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (text[i] == '%' && badEscape == BadEscape::Refuse) {
            return std::nullopt;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace korvane
