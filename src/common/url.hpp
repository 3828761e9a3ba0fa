// URLs as RFC 3986 writes them: taking an absolute URL apart, and resolving a reference (a
// Location header, possibly relative) against the URL it came from. Plain text work with no
// network library behind it, so any part of the agent may use it.
#pragma once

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
