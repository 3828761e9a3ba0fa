/*
 * Turns a broker URL, login and TLS files into session options. Address, proxy and file pairing
 * are checked in that order and the first error is returned; fields not assigned here keep their
 * defaults.
 */
#include "mqtt/session_options.hpp"

namespace korvane::mqtt {

Expected<SessionOptions> sessionOptionsFor(std::string_view mqttUrl, const std::string& user,
                                           const std::string& password, TlsFiles tlsFiles, const Environment& env) {
    auto address = parseBrokerAddress(mqttUrl);
    if (!address) return address.error();
    auto proxy = socksProxyFor(*address, env);
    if (!proxy) return proxy.error();
    if (auto unpaired = checkTlsFilesPaired(tlsFiles)) return *unpaired;
    SessionOptions options;
    options.address = *address;
    options.proxy = *proxy;
    options.credentials = connectCredentials(*address, user, password);
    options.tlsFiles = std::move(tlsFiles);
    return options;
}

}  // namespace korvane::mqtt
