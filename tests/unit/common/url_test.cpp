#include "common/url.hpp"

#include <gtest/gtest.h>

#include "common/proxy.hpp"

namespace korvane {
namespace {

TEST(ParseUrl, TakesAnAbsoluteUrlApart) {
    struct Case {
        std::string url, scheme, host, port, path, query;
        bool hasQuery;
    };
    const Case cases[] = {
        {"HTTP://[::1]:8080/a%20b?x=1#top", "http", "[::1]", "8080", "/a b", "x=1", true},
        {"https://[fe80::1%25eth0]/x", "https", "[fe80::1%25eth0]", "", "/x", "", false},
        {"https://user:p%40ss@Example.COM:443/x", "https", "Example.COM", "443", "/x", "", false},
        {"http://u@v@h/x", "http", "h", "", "/x", "", false},  // user information ends at the last "@"
        {"http://h/x?flag", "http", "h", "", "/x", "flag", true},
        {"http://h/x?", "http", "h", "", "/x", "", true},
        {"http://h/x#part?not-a-query", "http", "h", "", "/x", "", false},
        {"http://h/x?q=%20a/../b#f", "http", "h", "", "/x", "q=%20a/../b", true},
        {"http://h", "http", "h", "", "/", "", false},
        {"http://h?x", "http", "h", "", "/", "x", true},
        {"http://h:/x", "http", "h", "", "/x", "", false},
        {"http://h:0080/x", "http", "h", "0080", "/x", "", false},
        {"http://h/a/./b/../c/.", "http", "h", "", "/a/c/", "", false},
        {"http://h/files/..", "http", "h", "", "/", "", false},
        {"http://h/../../x", "http", "h", "", "/x", "", false},
        {"http://h/100%/x%4/%zz%41", "http", "h", "", "/100%/x%4/%zzA", "", false},
        {"ftp://127.0.0.1/x", "ftp", "127.0.0.1", "", "/x", "", false},
        {"file:///etc/x", "file", "", "", "/etc/x", "", false},
    };
    for (const Case& c : cases) {
        auto parts = parseUrl(c.url);
        ASSERT_TRUE(parts) << c.url << ": " << parts.error().message;
        EXPECT_EQ(parts->scheme, c.scheme) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
        EXPECT_EQ(parts->path, c.path) << c.url;
        EXPECT_EQ(parts->query, c.query) << c.url;
        EXPECT_EQ(parts->hasQuery, c.hasQuery) << c.url;
    }
}

TEST(ParseUrl, RefusesWhatIsNoUsableUrl) {
    struct Case {
        std::string url, reason;
    };
    const Case cases[] = {
        {"", "missing scheme"},
        {"/files/a.zip", "missing scheme"},
        {"//h/a.zip", "missing scheme"},
        {"1http://h/", "invalid scheme"},
        {"ht~tp://h/", "invalid scheme"},
        {"http:///x", "missing host"},
        {"http:/x", "missing host"},
        {"https://user@/x", "missing host"},
        {"localhost:8080/x", "missing host"},
        {"http://h:65536/", "invalid port"},
        {"http://h:8o/", "invalid port"},
        {"http://h:-1/", "invalid port"},
        {"http://a:b:c/", "invalid port"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[::g]/", "invalid IPv6 address"},
        {"http://[v1.x]/", "invalid IPv6 address"},
        {"http://[::1]x/", "invalid host"},
        {"http://a<b/", "invalid host"},
        {"http://a b/", "malformed input"},
        {"http://h/a\tb", "malformed input"},
        {"http://h/x\x7f", "malformed input"},
        {"http://h/x#a b", "malformed input"},
        {std::string("http://h/\0x", 10), "malformed input"},
    };
    for (const Case& c : cases) {
        auto parts = parseUrl(c.url);
        ASSERT_FALSE(parts) << c.url;
        EXPECT_EQ(parts.error().message, "parse \"" + c.url + "\": " + c.reason);
    }
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(ResolveUrl, FollowsTheReferenceResolutionOfRfc3986) {
    struct Case {
        std::string reference, resolved;
    };
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},

        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const Case& c : cases) {
        auto resolved = resolveUrl("http://a/b/c/d;p?q", c.reference);
        ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().message;
        EXPECT_EQ(*resolved, c.resolved) << c.reference;
    }
}

TEST(ResolveUrl, KeepsTheBaseAuthorityAndRefusesBrokenInput) {
    EXPECT_EQ(resolveUrl("HTTP://u:p@h:81", "x?").value(), "http://u:p@h:81/x?");
    EXPECT_EQ(resolveUrl("http://h/a/b", "HTTPS://o/./c").value(), "https://o/c");
    EXPECT_EQ(resolveUrl("http://h/a", "http://[::1]:8080/x").value(), "http://[::1]:8080/x");

    struct Case {
        std::string base, reference, error;
    };
    const Case cases[] = {
        {"/a/b", "c", "parse \"/a/b\": missing scheme"},
        {"http://h:x/", "c", "parse \"http://h:x/\": invalid port"},
        {"http://h/", "a b", "parse \"a b\": malformed input"},
        {"http://h/", "/x/\r\n..", "parse \"/x/\r\n..\": malformed input"},  // not hidden by a ".."
        {"http://h/", "1a:b", "parse \"1a:b\": invalid scheme"},
    };
    for (const Case& c : cases) {
        auto resolved = resolveUrl(c.base, c.reference);
        ASSERT_FALSE(resolved) << c.base << " " << c.reference;
        EXPECT_EQ(resolved.error().message, c.error);
    }
    // The result is a reference in its own right; parsing it is where a missing host shows.
    EXPECT_EQ(parseUrl(resolveUrl("http://h/", "http:g").value()).error().message, "parse \"http:g\": missing host");
}

// Broker addresses and AMQP credentials refuse a broken escape; a download's path keeps it.
TEST(PercentDecode, EscapesBecomeBytesAndBrokenOnesAreTheCallersChoice) {
    struct Case {
        const char* text;
        std::optional<std::string> refused;
        std::string kept;
    };
    const Case cases[] = {
        {"a%20b%2F", "a b/", "a b/"},
        {"%e9%C3%A9", "\xe9\xc3\xa9", "\xe9\xc3\xa9"},
        {"plain", "plain", "plain"},
        {"%zz", std::nullopt, "%zz"},
        {"%4g", std::nullopt, "%4g"},
        {"ab%4", std::nullopt, "ab%4"},
        {"100%", std::nullopt, "100%"},
        {"%%41", std::nullopt, "%A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecode(c.text, BadEscape::Refuse), c.refused) << c.text;
        EXPECT_EQ(percentDecode(c.text, BadEscape::Keep), c.kept) << c.text;
    }
}

TEST(ValidScheme, ALetterThenLettersDigitsPlusMinusAndDot) {
    for (const char* scheme : {"http", "H", "mqtt+ssl", "a-b.c9", "socks5h"})
        EXPECT_TRUE(validScheme(scheme)) << scheme;
    for (const char* scheme : {"", "1http", "+a", "ht~tp", "a b", "a/b", "h\xc3\xa9"})
        EXPECT_FALSE(validScheme(scheme)) << scheme;
}

TEST(SplitUrl, CutsAtTheDelimitersOfAppendixB) {
    struct Case {
        const char* text;
        std::optional<std::string> scheme, authority;
        std::string path;
        std::optional<std::string> query, fragment;
    };
    const Case cases[] = {
        {"tcp://u@h:1/p?q#f", "tcp", "u@h:1", "/p", "q", "f"},
        {"unix:///run/s", "unix", "", "/run/s", std::nullopt, std::nullopt},
        {"h:1", "h", std::nullopt, "1", std::nullopt, std::nullopt},
        {"a/b:c", std::nullopt, std::nullopt, "a/b:c", std::nullopt, std::nullopt},
        {":x", std::nullopt, std::nullopt, ":x", std::nullopt, std::nullopt},
        {"a?b://h", std::nullopt, std::nullopt, "a", "b://h", std::nullopt},  // the query goes first
        {"x://h?", "x", "h", "", "", std::nullopt},
        {"x://h#", "x", "h", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const UrlComponents parts = splitUrl(c.text);
        EXPECT_EQ(parts.scheme, c.scheme) << c.text;
        EXPECT_EQ(parts.authority, c.authority) << c.text;
        EXPECT_EQ(parts.path, c.path) << c.text;
        EXPECT_EQ(parts.query, c.query) << c.text;
        EXPECT_EQ(parts.fragment, c.fragment) << c.text;
    }
}

TEST(SplitAuthority, UserInformationHostInOrOutOfBracketsAndPort) {
    struct Case {
        const char* text;
        std::optional<std::string_view> userInfo;
        std::string_view host;
        Brackets brackets;
        std::string_view port;
    };
    const Case cases[] = {
        {"h", std::nullopt, "h", Brackets::None, ""},
        {"h:80", std::nullopt, "h", Brackets::None, "80"},
        {"h:", std::nullopt, "h", Brackets::None, ""},
        {"", std::nullopt, "", Brackets::None, ""},
        {"::1:5672", std::nullopt, "::1", Brackets::None, "5672"},  // the last ":" ends the host
        {"u:p@w@h:1", "u:p@w", "h", Brackets::None, "1"},            // the last "@" ends the user
        {"@h", "", "h", Brackets::None, ""},
        {"[::1]", std::nullopt, "::1", Brackets::Closed, ""},
        {"u@[fe80::1%25eth0]:8883", "u", "fe80::1%25eth0", Brackets::Closed, "8883"},
        {"[::1]:", std::nullopt, "::1", Brackets::Closed, ""},
        {"[]:1", std::nullopt, "", Brackets::Closed, "1"},
        {"[::1", std::nullopt, "::1", Brackets::Unclosed, ""},
        {"[::1:80", std::nullopt, "::1:80", Brackets::Unclosed, ""},
        {"[::1]80", std::nullopt, "::1", Brackets::TextAfter, ""},
        {"[::1]]:80", std::nullopt, "::1", Brackets::TextAfter, ""},
        {"h]:1", std::nullopt, "h]", Brackets::None, "1"},
    };
    for (const Case& c : cases) {
        const Authority authority = splitAuthority(c.text);
        EXPECT_EQ(authority.userInfo, c.userInfo) << c.text;
        EXPECT_EQ(authority.host, c.host) << c.text;
        EXPECT_EQ(authority.brackets, c.brackets) << c.text;
        EXPECT_EQ(authority.port, c.port) << c.text;
    }
}

TEST(PortNumber, DigitsAloneUpTo65535) {
    struct Case {
        const char* text;
        std::optional<uint16_t> number;
    };
    const Case cases[] = {
        {"0", 0},
        {"80", 80},
        {"00080", 80},
        {"0000000000000001", 1},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"8o", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE: a digit, but not an ASCII one
    };
    for (const Case& c : cases) EXPECT_EQ(portNumber(c.text), c.number) << c.text;
}

TEST(DecodeUserInfo, TheFirstColonDividesAndEachPartIsDecoded) {
    struct Case {
        const char* text;
        std::optional<std::string> user, password;
        bool readable;
    };
    const Case cases[] = {
        {"u", "u", std::nullopt, true},
        {"u:", "u", "", true},
        {":p", "", "p", true},
        {"", "", std::nullopt, true},
        {"a%40b:p%3Aw:x", "a@b", "p:w:x", true},
        {"u%zz:p", std::nullopt, std::nullopt, false},
        {"u:p%4", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto userInfo = decodeUserInfo(c.text);
        ASSERT_EQ(userInfo.has_value(), c.readable) << c.text;
        if (!userInfo) continue;
        EXPECT_EQ(userInfo->user, c.user) << c.text;
        EXPECT_EQ(userInfo->password, c.password) << c.text;
    }
}

TEST(PercentEncode, UnreservedBytesStayByDefaultAndTheCallerCanKeepMore) {
    EXPECT_EQ(percentEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percentEncode("p@ss:w/rd% ?#[]"), "p%40ss%3Aw%2Frd%25%20%3F%23%5B%5D");
    EXPECT_EQ(percentEncode(std::string("\x01\x7f\xc3\xa9\0", 5)), "%01%7F%C3%A9%00");
    EXPECT_EQ(percentEncode("", isUnreservedByte), "");
    EXPECT_EQ(percentEncode("a b/c", [](unsigned char c) { return c != ' '; }), "a%20b/c");
    // What the encoder writes, the decoder reads back, whatever the bytes.
    std::string everyByte;
    for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
    EXPECT_EQ(percentDecode(percentEncode(everyByte), BadEscape::Refuse), everyByte);
}

// The one reading of NO_PROXY; the two scopes differ only in how far a name reaches.
TEST(NoProxy, EntriesExemptNamesZonesAddressesBlocksAndPorts) {
    struct Case {
        const char* host;
        const char* port;
        const char* noProxy;
        bool listedHosts;
        bool domains;
    };
    const Case cases[] = {
        {"a.example.com", "", "*", true, true},
        {"example.com", "", "example.com", true, true},
        {"a.example.com", "", "example.com", false, true},
        {"badexample.com", "", "example.com", false, false},
        {"example.com", "", ".example.com", true, false},
        {"a.b.example.com", "", "*.example.com", true, true},
        {"badexample.com", "", ".example.com", false, false},
        {"EXAMPLE.com", "", " other ,\texample.COM ", true, true},
        {"10.1.2.3", "", "10.0.0.0/8", true, true},
        {"11.1.2.3", "", "10.0.0.0/8", false, false},
        {"10.1.2.3", "", "10.0.0.0/x, 10.0.0.0/33, 10.0.0.0/, 10.0.0.0/0008", false, false},
        {"10.1.2.3", "", "::/0", false, false},
        {"fd00::5", "", "fd00::/8", true, true},
        {"::1", "", "[::1]", true, true},
        {"[::1]", "80", "::1", true, true},
        {"::1", "80", "[::1]:81", false, false},
        {"host", "8080", "host:8080", true, true},
        {"host", "8081", "host:8080", false, false},
        {"host", "", "host:8080", false, false},
        {"127.0.0.1", "1883", "127.0.0.1:1883", true, true},
        {"127.0.0.1", "", "localhost", false, false},
        {"h", "", "", false, false},
        {"h", "", " , ,", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bypassesProxy(c.host, c.port, c.noProxy, NameScope::ListedHosts), c.listedHosts)
            << c.host << ":" << c.port << " / " << c.noProxy;
        EXPECT_EQ(bypassesProxy(c.host, c.port, c.noProxy, NameScope::Domains), c.domains)
            << c.host << ":" << c.port << " / " << c.noProxy;
    }
}

TEST(NoProxy, VariablesUpperCaseFirstAndAnEmptyOneCountsAsUnset) {
    const ProxyVariables variables = proxyVariables({{"ALL_PROXY", ""},
                                                     {"all_proxy", "socks5://low:1"},
                                                     {"HTTP_PROXY", "up:1"},
                                                     {"http_proxy", "low:2"},
                                                     {"https_proxy", "low:3"},
                                                     {"NO_PROXY", "a"},
                                                     {"no_proxy", "b"}});
    EXPECT_EQ(variables.all, "socks5://low:1");
    EXPECT_EQ(variables.http, "up:1");
    EXPECT_EQ(variables.https, "low:3");
    EXPECT_EQ(variables.noProxy, "a");
}

}  // namespace
}  // namespace korvane
