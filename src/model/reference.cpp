/*
 * Parses image reference text into registry, path, tag and digest, and turns the result back into
 * the name and tag a pull request needs. The parser first splits off the registry, then cuts the
 * digest from the end, then the tag, and checks the remaining path. The small predicates are a
 * hand-written form of the reference grammar, each judging one piece that was already cut out.
 * Default registry and "library/" are filled in while parsing, and familiarName() takes them off
 * again.
 */
#include "model/reference.hpp"

#include <algorithm>

#include "common/url.hpp"

namespace korvane::model {

namespace {

constexpr size_t kMaxNameLength = 255;

// An empty reason gives the bare message, used where the text simply does not fit the grammar.
Error invalid(std::string_view why) {
    return Error{why.empty() ? "invalid reference format" : "invalid reference format: " + std::string(why)};
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isHex(char c) { return isLowerHex(c) || (c >= 'A' && c <= 'F'); }
bool isWord(char c) { return isAlnum(c) || c == '_'; }
bool hasUpper(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
// True for an empty text, so callers that need at least one character test for that themselves.
bool allOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// Runs of [a-z0-9] joined by one ".", one "_", "__" or any number of "-".
bool isPathComponent(std::string_view s) {
    // After the first run, each separator must be followed by another run. "a__b" and "a---b"
    // pass; "a..b", "a___b" and "a-" fail because no letter or digit follows where one is due.
    size_t i = 0;
    auto alnumRun = [&] {
        size_t start = i;
        while (i < s.size() && isLowerAlnum(s[i])) ++i;
        return i > start;
    };
    if (!alnumRun()) return false;
    while (i < s.size()) {
        if (s[i] == '.') {
            ++i;
        } else if (s[i] == '_') {
            i += (i + 1 < s.size() && s[i + 1] == '_') ? 2 : 1;
        } else if (s[i] == '-') {
            while (i < s.size() && s[i] == '-') ++i;
        } else {
            return false;
        }
        if (!alnumRun()) return false;
    }
    return true;
}

bool isPath(std::string_view s) {
    // For the last component slash is npos, and the huge count from the subtraction is clamped to
    // the end of the text. An empty component, as in "a//b" or "a/", fails isPathComponent.
    for (size_t start = 0;;) {
        size_t slash = s.find('/', start);
        if (!isPathComponent(s.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// A host name label: alphanumerics, with hyphens only inside.
bool isDomainComponent(std::string_view s) {
    if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

// Splits at dots in the way isPath splits at slashes, so an empty label, as in "a..b" or "a.", is
// refused.
bool isHostName(std::string_view s) {
    for (size_t start = 0;;) {
        size_t dot = s.find('.', start);
        if (!isDomainComponent(s.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// host[:port], the host a name or a bracketed IPv6 address. A registry has no user information,
// and its port is any run of digits, as the reference grammar writes it: the daemon judges its value.
bool isDomain(std::string_view s) {
    const Authority authority = splitAuthority(s);
    // An empty port passes allOf, which lets a host without a port through; "host:" therefore
    // needs the test for a final colon.
    if (authority.userInfo || s.ends_with(':') || !allOf(authority.port, isDigit)) return false;
    if (authority.brackets == Brackets::None) return isHostName(authority.host);
    // Only the characters inside the brackets are checked, not whether they form a valid address.
    return authority.brackets == Brackets::Closed && !authority.host.empty() &&
           allOf(authority.host, [](char c) { return isHex(c) || c == ':'; });
}

// [\w][\w.-]{0,127}
bool isTag(std::string_view s) {
    if (s.empty() || s.size() > 128 || !isWord(s.front())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return isWord(c) || c == '.' || c == '-'; });
}

// algorithm ":" hex, the algorithm letters and digits joined by + . _ -
bool hasDigestShape(std::string_view s) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
    // True at the start and after each separator, where only a letter may stand. "a+b" passes,
    // "a+1" fails at the digit, and "a+" fails in the final test because the flag is still set.
    bool atComponentStart = true;
    for (char c : algorithm) {
        bool separator = c == '+' || c == '.' || c == '_' || c == '-';
        if (atComponentStart ? !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) : !(isAlnum(c) || separator))
            return false;
        atComponentStart = separator;
    }
    return !algorithm.empty() && !atComponentStart && hex.size() >= 32 && allOf(hex, isHex);
}

// Goes from loose to strict so that each fault gets its own message. "md5:" with 32 hex digits has
// the shape but an unsupported algorithm; a sha256 digest of the right length with capital letters
// fails only the last test.
MaybeError checkDigest(std::string_view s) {
    if (!hasDigestShape(s)) return invalid("");
    // The colon is sure to exist once the shape test has passed.
    size_t colon = s.find(':');
    std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
    // Length in hex digits, two per byte; 0 marks an algorithm that is not supported.
    size_t length = algorithm == "sha256" ? 64 : algorithm == "sha384" ? 96 : algorithm == "sha512" ? 128 : 0;
    if (length == 0) return invalid("unsupported digest algorithm");
    if (hex.size() != length) return invalid("invalid checksum digest length");
    if (!allOf(hex, isLowerHex)) return invalid("invalid checksum digest format");
    return std::nullopt;
}

// The part before the first "/" names a registry only when it looks like a host: it has a dot
// or a port, or is localhost. Otherwise the whole text is a path on the default registry.
void splitDomain(std::string_view text, ImageReference& ref, std::string_view& remainder) {
    // "box:5000/app" gives registry "box:5000" and remainder "app"; "team/app" goes to the default
    // registry whole. In "app:1.2" the colon starts a tag, since without a "/" there is no
    // registry part.
    size_t slash = text.find('/');
    std::string_view first = text.substr(0, slash);
    if (slash == std::string_view::npos ||
        (first.find_first_of(".:") == std::string_view::npos && first != "localhost")) {
        ref.domain = kDefaultRegistry;
        remainder = text;
    } else {
        // Both spellings of the default registry end up as one value, so later comparisons with
        // kDefaultRegistry hold for either.
        ref.domain = first == "index.docker.io" ? kDefaultRegistry : std::string(first);
        remainder = text.substr(slash + 1);
    }
}

}  // namespace

std::string ImageReference::familiarName() const {
    if (domain != kDefaultRegistry) return domain + "/" + path;
    std::string_view rest = path;
    // 8 is the length of "library/". "library/nginx" shortens to "nginx", but "library/a/b" stays:
    // as "a/b" it would parse back to a different path.
    if (rest.starts_with("library/") && rest.find('/', 8) == std::string_view::npos) rest.remove_prefix(8);
    return std::string(rest);
}

std::string ImageReference::pullTag() const {
    // A digest wins over a tag, so a reference with both pulls exactly the content the digest
    // names.
    if (!digest.empty()) return digest;
    return tag.empty() ? "latest" : tag;
}

Expected<ImageReference> parseImageReference(std::string_view text) {
    if (text.empty()) return invalid("repository name must have at least one component");
    // 64 lower-case hex digits have the form of a full image id, so such a bare name would be
    // ambiguous.
    if (text.size() == 64 && allOf(text, isLowerHex))
        return invalid("repository name (" + std::string(text) + ") cannot be 64 hexadecimal digits");

    ImageReference ref;
    std::string_view remainder;
    splitDomain(text, ref, remainder);
    // Looks only up to the first ":", so a tag may hold capitals. The registry was split off
    // before and may hold them too. This gives a clearer message than the path check below, which
    // would refuse capitals as well.
    if (hasUpper(remainder.substr(0, remainder.find(':')))) return invalid("repository name must be lowercase");

    // The digest has to go first: it holds a ":" of its own, which the tag search below would
    // otherwise find in "app@sha256:...".
    size_t at = remainder.find('@');
    std::string_view nameAndTag = remainder.substr(0, at);
    if (at != std::string_view::npos) {
        if (auto err = checkDigest(remainder.substr(at + 1))) return *err;
        ref.digest = std::string(remainder.substr(at + 1));
    }
    size_t colon = nameAndTag.find(':');
    std::string_view path = nameAndTag.substr(0, colon);
    if (colon != std::string_view::npos) {
        // A colon with nothing after it is refused, since isTag does not accept an empty text.
        if (!isTag(nameAndTag.substr(colon + 1))) return invalid("");
        ref.tag = std::string(nameAndTag.substr(colon + 1));
    }
    if (!isDomain(ref.domain) || !isPath(path)) return invalid("");
    ref.path = std::string(path);
    // "nginx" becomes "library/nginx", while "team/app" stays as it is. Applies only to the
    // default registry.
    if (ref.domain == kDefaultRegistry && ref.path.find('/') == std::string::npos) ref.path = "library/" + ref.path;
    // Measured after "library/" was added, with 1 for the "/" between registry and path; tag and
    // digest do not count.
    if (ref.domain.size() + 1 + ref.path.size() > kMaxNameLength)
        return invalid("repository name must not be more than 255 characters");
    return ref;
}

}  // namespace korvane::model
