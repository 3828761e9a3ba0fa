// The byte stream under the MQTT packets: TCP (optionally through a SOCKS5 proxy), TLS,
// WebSocket, secure WebSocket or a Unix domain socket.
//
// A transport lives on the session's I/O thread: every member is called from that thread only.
#pragma once

#include <memory>
#include <optional>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "mqtt/address.hpp"

namespace korvane::mqtt {

namespace asio = boost::asio;
using boost::system::error_code;

// The completion of an awaited operation that leaves its error in ec instead of throwing it.
inline auto token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

class Transport {
public:
    virtual ~Transport() = default;
    // Opens every layer, from the name lookup to the last handshake. The error says which
    // step failed and why.
    virtual asio::awaitable<MaybeError> open() = 0;
    virtual asio::awaitable<size_t> readSome(asio::mutable_buffer buffer, error_code& ec) = 0;
    // One write of the whole buffer (one binary message over WebSocket).
    virtual asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) = 0;
    // Ends every pending operation with an error and keeps every later step of open() from
    // starting (a name lookup still running is not interrupted, but nothing follows it); safe
    // to call more than once.
    virtual void close() = 0;
};

// The TLS context of the TLS transports. It verifies the broker against files.authority when
// set, a PEM bundle loaded whole. Otherwise the trusted certificates are the file SSL_CERT_FILE
// names, loaded whole (an operator's bundle, usually one private CA), and the hashed directories
// SSL_CERT_DIR lists (':'-separated); with neither set, OpenSSL's default certificate directory,
// the system's trust store. A directory is never loaded up front: a handshake reads the one
// issuer it looks up there, which then stays in the store, instead of the whole system bundle
// (some 140 certificates, about a megabyte of heap) held for the life of the process.
//
// With files.certificate and files.key the context presents the device's certificate (and the
// chain that follows it in the file) to a broker that asks for one; without them, none. Each
// file is read whole here, at most kMaxTlsFileBytes, and a file that cannot be used fails with
// its role, its path and the reason: "client certificate <path>: ...", "client key <path>: ...",
// "CA bundle <path>: ...". An encrypted key fails: nobody is there to type its passphrase, and
// OpenSSL must never ask for one on a terminal.
inline constexpr size_t kMaxTlsFileBytes = 4u << 20;
Expected<std::shared_ptr<asio::ssl::context>> makeTlsContext(const TlsFiles& files);

// tls: the context of the TLS transports (Tls, SecureWebSocket); the others take none (null).
std::shared_ptr<Transport> makeTransport(asio::io_context& io, asio::ssl::context* tls, const BrokerAddress& address,
                                         const std::optional<SocksProxy>& proxy);

}  // namespace korvane::mqtt
