// URLs as RFC 3986 writes them: taking an absolute URL apart, and resolving a reference (a
// Location header, possibly relative) against the URL it came from. Plain text work with no
// network library behind it, so any part of the agent may use it.
//
// The pieces below parseUrl are what every reader of an address in the agent shares (downloads,
// the MQTT broker address and its proxy, the AMQP URL): each cuts text at the same delimiters,
// and each reader then applies its own rules to the pieces and words its own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane {

// A URL taken apart. The scheme is in lower case; the host is as written, an IPv6 literal with
// its brackets; the user information and the fragment are dropped. path has its dot segments
// removed and is decoded (percent escapes undone; a "%" without two hexadecimal digits stays);
// it is "/" when the URL names none. query is as written, without its "?". port is as written,
// empty when the URL names none.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    bool hasQuery = false;
};

// What a "%" without two hexadecimal digits after it means to percentDecode.
enum class BadEscape {
    Refuse,  // the text is unreadable: nothing comes back
    Keep,    // the "%" stands for itself
};

// Undoes percent escapes: each "%" with two hexadecimal digits (either case) becomes its byte.
std::optional<std::string> percentDecode(std::string_view text, BadEscape badEscape);

// The unreserved bytes of RFC 3986: ASCII letters and digits, "-", ".", "_" and "~".
bool isUnreservedByte(unsigned char c);

// The text with every byte that keepsByte refuses written as "%" and two upper-case hexadecimal
// digits; by default everything but the unreserved bytes, which no part of a URL can misread.
std::string percentEncode(std::string_view text, bool (*keepsByte)(unsigned char) = isUnreservedByte);

// A scheme as RFC 3986 section 3.1 writes it: an ASCII letter, then letters, digits, "+", "-", ".".
bool validScheme(std::string_view scheme);

// The five components of RFC 3986 as written, nothing decoded; an absent component differs from
// an empty one ("http://h/x?" has an empty query, "http://h/x" none).
struct UrlComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The split of RFC 3986 appendix B: any text divides into these components (the scheme is the
// text before the first ":" unless a "/" comes first); whether they are well formed is for the
// caller to check.
UrlComponents splitUrl(std::string_view text);

// How the host of an authority stood in brackets, the form of an IPv6 literal.
enum class Brackets {
    None,      // a name or an IPv4 address: the host runs to the last ":"
    Closed,    // "[" literal "]", then nothing or ":" and the port
    Unclosed,  // a "[" without its "]": host is what follows the "[", and there is no port
    TextAfter,  // a "]" followed by other than ":": host is what the brackets hold, no port
};

// An authority (RFC 3986 section 3.2) cut at its delimiters and nothing more: whether the
// pieces are well formed is for the caller to check. The views point into the text cut.
struct Authority {
    std::optional<std::string_view> userInfo;  // before the last "@"; absent without an "@"
    std::string_view host;                     // without its brackets
    Brackets brackets = Brackets::None;
    std::string_view port;  // after the ":" behind the host; empty when there is none
};

Authority splitAuthority(std::string_view authority);

// The number a port is written as: decimal digits only (leading zeros allowed), at most 65535.
// Nothing for empty text or anything else.
std::optional<uint16_t> portNumber(std::string_view text);

// User information "user" or "user:password" (the first ":" divides them), each part
// percent-decoded. Nothing when either holds a "%" without two hexadecimal digits.
struct UserInfo {
    std::string user;
    std::optional<std::string> password;  // absent without a ":"
};

std::optional<UserInfo> decodeUserInfo(std::string_view text);

// Refuses, with `parse "<url>": <reason>`, a URL without a scheme, without a host (file: URLs
// aside), with a port that is not a number up to 65535, or holding a blank or control byte.
Expected<UrlParts> parseUrl(const std::string& url);

// The request target for a path in decoded form and a query as written. Bytes that cannot stand
// in a request line as themselves (control bytes, space, bytes from 0x80 up and " # < > \ ^ ` { | })
// are percent-encoded again, and so are the path's "%" and "?", which would otherwise read as an
// escape and as the start of the query; every other byte of the path stays decoded.
std::string requestTargetOf(std::string_view decodedPath, std::string_view query, bool hasQuery);

// The URL that reference names from base (RFC 3986 section 5.2, strict: a reference with a
// scheme stands alone). base must be a URL parseUrl accepts; the result is checked only when it
// is parsed, so a reference such as "http:g" comes back as it is and parseUrl refuses it then.
Expected<std::string> resolveUrl(const std::string& base, const std::string& reference);

}  // namespace korvane
