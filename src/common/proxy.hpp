// The proxies of the environment, for every connection the agent makes through one: the MQTT
// connection's SOCKS5 proxy (ALL_PROXY) and the HTTP proxies of application downloads
// (HTTP_PROXY, HTTPS_PROXY), with the hosts NO_PROXY exempts from both.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace korvane {

// Each variable from its upper-case name when that is set and not empty, else from its
// lower-case name ("all_proxy", "no_proxy").
struct ProxyVariables {
    std::string all;      // ALL_PROXY
    std::string http;     // HTTP_PROXY
    std::string https;    // HTTPS_PROXY
    std::string noProxy;  // NO_PROXY
};

ProxyVariables proxyVariables(const Environment& env);

// How far a name in NO_PROXY reaches. The MQTT connection exempts the hosts listed; a download
// follows the rule of common HTTP clients, where a name also covers the names below it.
enum class NameScope {
    ListedHosts,  // "name": that host alone; ".zone", "*.zone": the zone's own name and every name below it
    Domains,      // "name": that host and every name below it; ".zone", "*.zone": only the names below it
};

// Whether noProxy exempts host (a name, or an address with or without IPv6 brackets) reached on
// port (empty when not known) from the proxy. Entries are separated by commas; blanks around
// them and the case of letters do not count. "*" exempts every host; an address (IPv6 with or
// without brackets) that address; a CIDR block ("10.0.0.0/8", "fd00::/8") every address in it;
// a name or zone what nameScope says. An address or a name may carry a port ("host:8080",
// "[::1]:8080"), and then exempts the host on that port alone. A malformed entry exempts nothing.
bool bypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy, NameScope nameScope);

}  // namespace korvane
