/*
 * Cuts, checks, normalises and resolves URLs as plain text, keeping no state between calls.
 * parseUrl and resolveUrl both start in checkedUrl, which cuts the text with splitUrl and its
 * authority with splitAuthority, then stops at the first rule that fails and quotes the URL in the
 * error. The two splitters only cut and never refuse, so a caller that needs well-formed pieces
 * has to check them. parseUrl ends with a decoded path, and requestTargetOf goes the other way,
 * from such a path back to bytes fit for a request line.
 */
#include "common/url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>

#include "common/text.hpp"

namespace korvane {

namespace {

// A blank or control byte cannot stand in a URL; refusing it here keeps it out of request
// lines and headers.
bool hasBlankOrControl(std::string_view text) {
    // The parameter is unsigned so that bytes from 0x80 up do not turn negative and pass as
    // control bytes.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Plain ranges instead of std::isalpha, whose answer depends on the locale and which is undefined
// for negative char values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string recomposed(const UrlComponents& parts) {
    std::string url;
    if (parts.scheme) url += *parts.scheme + ":";
    if (parts.authority) url += "//" + *parts.authority;
    url += parts.path;
    if (parts.query) url += "?" + *parts.query;
    if (parts.fragment) url += "#" + *parts.fragment;
    return url;
}

// "/a/b" becomes "/a", then "". An output that is already empty stays empty, which is what stops
// ".." at the root.
void dropLastSegment(std::string& output) {
    const auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4: "." and ".." segments go, each ".." with the segment before it, and a
// ".." never climbs above the root.
std::string withoutDotSegments(std::string_view input) {
    // For "/a/b/../c" the output grows to "/a/b"; "/../c" then turns the input into "/c" and cuts
    // the output to "/a", giving "/a/c". Every branch shortens the input, so the loop ends.
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            // Two bytes go in both cases: "./x" leaves "x", and "/./x" leaves "/x" with the slash
            // its next segment needs.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // A final "/.." has no slash after it, so "/" stands in for one and the result still
            // names a directory: "/a/b/.." gives "/a/".
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            dropLastSegment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 because a leading slash belongs to the segment being moved.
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
    static constexpr std::string_view kSubDelimitersAndEscape = "!$&'()*+,;=%";
    // An empty host passes here; checkedUrl decides whether the scheme may do without one. ":" is
    // not accepted, so "a:b:80", cut at its last colon into "a:b" and "80", is refused.
    return std::all_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return isUnreservedByte(byte) || byte >= 0x80 || kSubDelimitersAndEscape.find(c) != std::string_view::npos;
    });
}

// "address" or "address%25zone" (RFC 6874) from between the brackets, the address one inet_pton
// accepts.
bool validIpLiteral(std::string_view address) {
    // "fe80::1%25eth0" divides into the address "fe80::1" and the zone "eth0". A zone mark with
    // nothing after it is refused.
    if (const auto zone = address.find("%25"); zone != std::string_view::npos) {
        if (zone + 3 == address.size() || !validRegName(address.substr(zone + 3))) return false;
        address = address.substr(0, zone);
    }
    // inet_pton needs terminated text, which a view does not promise, hence the copy. Only its
    // verdict counts; the parsed address is dropped.
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// Host and port of an authority, the host of an IPv6 literal in its brackets; the user
// information is dropped. An empty port names none.
Expected<UrlParts> hostAndPort(std::string_view text) {
    const Authority authority = splitAuthority(text);
    const bool bracketed = authority.brackets != Brackets::None;
    if (authority.brackets == Brackets::Unclosed || (bracketed && !validIpLiteral(authority.host)))
        return Error{"invalid IPv6 address"};
    if (authority.brackets == Brackets::TextAfter) return Error{"invalid host"};
    // portNumber also gives nothing for empty text, so emptiness is tested first; otherwise "h:"
    // would be refused.
    if (!authority.port.empty() && !portNumber(authority.port)) return Error{"invalid port"};
    if (!bracketed && !validRegName(authority.host)) return Error{"invalid host"};
    UrlParts parts;
    // splitAuthority took the brackets off; they go back on so that the colons of the address
    // cannot be taken for the one before a port.
    parts.host = bracketed ? "[" + std::string(authority.host) + "]" : std::string(authority.host);
    parts.port = std::string(authority.port);
    return parts;
}

Error parseError(const std::string& text, const Error& reason) { return reason.wrap("parse \"" + text + "\""); }

// An absolute URL with its components checked, host and port among them.
Expected<UrlComponents> checkedUrl(const std::string& url, UrlParts& parts) {
    // Only scheme, host and port of parts are filled here. After an error parts may be half
    // filled, so it is to be read only on success.
    if (hasBlankOrControl(url)) return parseError(url, Error{"malformed input"});
    UrlComponents components = splitUrl(url);
    if (!components.scheme) return parseError(url, Error{"missing scheme"});
    if (!validScheme(*components.scheme)) return parseError(url, Error{"invalid scheme"});
    parts.scheme = asciiLowerCase(*components.scheme);
    // Without "//" there is no authority and the host stays empty: "localhost:8080/x" reads as
    // scheme "localhost" and is refused below for its missing host.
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
std::string merged(const UrlComponents& base, std::string_view relativePath) {
    if (base.authority && base.path.empty()) return "/" + std::string(relativePath);
    // Everything behind the last slash of the base goes: "/a/b" with "g" gives "/a/g".
    const auto slash = base.path.rfind('/');
    if (slash == std::string::npos) return std::string(relativePath);
    return base.path.substr(0, slash + 1) + std::string(relativePath);
}

// RFC 3986 section 5.2.2, strict.
UrlComponents resolved(const UrlComponents& base, const UrlComponents& reference) {
    UrlComponents target;
    // A reference with a scheme takes nothing from the base, even when both schemes are equal.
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
    // Both branches have set a scheme by now: the reference's own, or that of the base, which
    // checkedUrl refuses without one.
    target.scheme = asciiLowerCase(*target.scheme);
    // The base's fragment is never inherited.
    target.fragment = reference.fragment;
    return target;
}

}  // namespace

Expected<UrlParts> parseUrl(const std::string& url) {
    UrlParts parts;
    auto components = checkedUrl(url, parts);
    if (!components) return components.error();
    // Dot segments are removed from the path as written and decoding follows. The result can be
    // dereferenced unchecked because BadEscape::Keep never yields nothing.
    parts.path = *percentDecode(withoutDotSegments(components->path), BadEscape::Keep);
    if (parts.path.empty()) parts.path = "/";
    parts.hasQuery = components->query.has_value();
    parts.query = components->query.value_or("");
    return parts;
}

namespace {

// "%" passes, so escapes already present in a query are not encoded a second time.
bool standsInTarget(unsigned char c) {
    static constexpr std::string_view kNeverRaw = "\"#<>\\^`{|}";
    return c > 0x20 && c < 0x7f && kNeverRaw.find(static_cast<char>(c)) == std::string_view::npos;
}

// A decoded path's "%" and "?" would read as an escape and as the start of the query.
bool standsInTargetPath(unsigned char c) { return standsInTarget(c) && c != '%' && c != '?'; }

}  // namespace

std::string requestTargetOf(std::string_view decodedPath, std::string_view query, bool hasQuery) {
    // The decoded path "/a b%" becomes "/a%20b%25".
    std::string target = percentEncode(decodedPath.empty() ? "/" : decodedPath, standsInTargetPath);
    if (hasQuery) target += "?" + percentEncode(query, standsInTarget);
    return target;
}

Expected<std::string> resolveUrl(const std::string& base, const std::string& reference) {
    UrlParts baseParts;
    auto baseComponents = checkedUrl(base, baseParts);
    if (!baseComponents) return baseComponents.error();
    if (hasBlankOrControl(reference)) return parseError(reference, Error{"malformed input"});
    // Of the reference only blanks, control bytes and the scheme are checked; its authority is
    // taken over as it stands.
    UrlComponents referenceComponents = splitUrl(reference);
    if (referenceComponents.scheme && !validScheme(*referenceComponents.scheme))
        return parseError(reference, Error{"invalid scheme"});
    return recomposed(resolved(*baseComponents, referenceComponents));
}

bool validScheme(std::string_view scheme) {
    return !scheme.empty() && isAlpha(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

UrlComponents splitUrl(std::string_view text) {
    UrlComponents parts;
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    // "a/b:c" has a slash before its colon and ":x" has nothing before it, so both remain paths.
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

Authority splitAuthority(std::string_view text) {
    Authority authority;
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        authority.userInfo = text.substr(0, at);
        text.remove_prefix(at + 1);
    }
    // An IPv6 literal is full of colons, so it must be taken out before the search for the port's
    // colon.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            authority.host = text.substr(1);
            authority.brackets = Brackets::Unclosed;
            return authority;
        }
        authority.host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        // The emptiness test guards rest[0]. "[::1]:80" leaves ":80", hence the port "80".
        authority.brackets = rest.empty() || rest[0] == ':' ? Brackets::Closed : Brackets::TextAfter;
        if (authority.brackets == Brackets::Closed && !rest.empty()) authority.port = rest.substr(1);
        return authority;
    }
    const auto colon = text.rfind(':');
    authority.host = text.substr(0, colon);
    if (colon != std::string_view::npos) authority.port = text.substr(colon + 1);
    return authority;
}

std::optional<uint16_t> portNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!isAsciiDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps value at 655359 or less, so a digit string of any length
        // cannot overflow it.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::optional<UserInfo> decodeUserInfo(std::string_view text) {
    const auto colon = text.find(':');
    // The text is divided before it is decoded, so an escaped colon stays inside its part:
    // "a%3Ab:c" gives user "a:b" and password "c".
    auto user = percentDecode(text.substr(0, colon), BadEscape::Refuse);
    if (!user) return std::nullopt;
    UserInfo decoded{std::move(*user), std::nullopt};
    // "user:" has an empty password, "user" has none.
    if (colon != std::string_view::npos) {
        decoded.password = percentDecode(text.substr(colon + 1), BadEscape::Refuse);
        if (!decoded.password) return std::nullopt;
    }
    return decoded;
}

bool isUnreservedByte(unsigned char c) {
    return isAlpha(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

std::string percentEncode(std::string_view text, bool (*keepsByte)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keepsByte(byte)) {
            out += c;
        } else {
            out += '%';
            // The high four bits come first: byte 0xE9 becomes "%E9". The unsigned byte keeps the
            // index within the table.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text, BadEscape badEscape) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound is tested before either digit is read, so a text ending in "%4" holds no
        // escape. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, "A".
        const int high = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            // The loop's own step passes the "%", this one the two digits. Decoded bytes are not
            // looked at again: "%2541" gives "%41".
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
