#include "mqtt/transport.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/text.hpp"
#include "common/url.hpp"

namespace korvane::mqtt {

namespace {

namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using LocalSocket = asio::local::stream_protocol::socket;

std::string hostPort(const std::string& host, const std::string& port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + port;
}

Error stepError(std::string_view step, std::string_view target, const error_code& ec) {
    return Error{std::string(step) + " " + std::string(target) + ": " + ec.message()};
}

// Sockets are opened close-on-exec from the start: command tasks start child processes at any
// moment, and a descriptor made inheritable for even an instant could leak into one.
template <class Socket, class Protocol>
error_code openCloseOnExec(Socket& socket, const Protocol& protocol) {
    error_code ec;
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return error_code(errno, boost::system::system_category());
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// RFC 1928 (with RFC 1929 user/password authentication): ask the proxy to connect to the broker.
awaitable<MaybeError> socksConnect(tcp::socket& socket, const SocksProxy& proxy, const std::string& host,
                                   const std::string& port) {
    error_code ec;
    const bool withAuth = proxy.user.has_value();
    std::string greeting = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await asio::async_write(socket, asio::buffer(greeting), token(ec));
    unsigned char choice[2];
    if (!ec) co_await asio::async_read(socket, asio::buffer(choice), token(ec));
    if (ec) co_return stepError("socks5 greeting to", hostPort(proxy.host, proxy.port), ec);
    if (choice[0] != 5 || (choice[1] != 0 && !(withAuth && choice[1] == 2)))
        co_return Error{"socks5: no acceptable authentication method"};
    if (choice[1] == 2) {
        const std::string& user = *proxy.user;
        const std::string password = proxy.password.value_or("");
        if (user.size() > 255 || password.size() > 255) co_return Error{"socks5: user name or password too long"};
        std::string auth{'\x01', static_cast<char>(user.size())};
        auth += user;
        auth.push_back(static_cast<char>(password.size()));
        auth += password;
        co_await asio::async_write(socket, asio::buffer(auth), token(ec));
        unsigned char status[2];
        if (!ec) co_await asio::async_read(socket, asio::buffer(status), token(ec));
        if (ec) co_return stepError("socks5 authentication with", hostPort(proxy.host, proxy.port), ec);
        if (status[1] != 0) co_return Error{"socks5: user name or password refused"};
    }
    std::string request("\x05\x01\x00", 3);
    error_code parseError;
    const auto ip = asio::ip::make_address(host, parseError);
    if (!parseError && ip.is_v4()) {
        request.push_back('\x01');
        for (auto b : ip.to_v4().to_bytes()) request.push_back(static_cast<char>(b));
    } else if (!parseError) {
        request.push_back('\x04');
        for (auto b : ip.to_v6().to_bytes()) request.push_back(static_cast<char>(b));
    } else {
        if (host.size() > 255) co_return Error{"socks5: host name too long"};
        request.push_back('\x03');
        request.push_back(static_cast<char>(host.size()));
        request += host;
    }
    const auto number = portNumber(port);
    if (!number) co_return Error{"socks5: port out of range: " + port};
    request.push_back(static_cast<char>(*number >> 8));
    request.push_back(static_cast<char>(*number & 0xff));
    co_await asio::async_write(socket, asio::buffer(request), token(ec));
    unsigned char reply[4];
    if (!ec) co_await asio::async_read(socket, asio::buffer(reply), token(ec));
    if (ec) co_return stepError("socks5 connect through", hostPort(proxy.host, proxy.port), ec);
    if (reply[0] != 5 || reply[1] != 0)
        co_return Error{"socks5: proxy refused to connect to " + hostPort(host, port) + " (reply " +
                        std::to_string(reply[1]) + ")"};
    // The bound address that follows is of no use to us, but it must be consumed.
    size_t rest = 0;
    if (reply[3] == 1) rest = 4 + 2;
    else if (reply[3] == 4) rest = 16 + 2;
    else if (reply[3] == 3) {
        unsigned char length = 0;
        co_await asio::async_read(socket, asio::buffer(&length, 1), token(ec));
        rest = size_t{length} + 2;
    } else {
        co_return Error{"socks5: malformed reply"};
    }
    std::string bound(rest, '\0');
    if (!ec) co_await asio::async_read(socket, asio::buffer(bound), token(ec));
    if (ec) co_return stepError("socks5 connect through", hostPort(proxy.host, proxy.port), ec);
    co_return std::nullopt;
}

const Error kAbandoned{"connection attempt abandoned"};

// closed: set when the attempt is given up. A name lookup cannot be interrupted and a closed
// socket would simply be replaced by the next address's, so each step checks it first.
awaitable<MaybeError> connectTcp(tcp::socket& socket, const BrokerAddress& address,
                                 const std::optional<SocksProxy>& proxy, const bool& closed) {
    // No default port: an address without one is a configuration fault to report, not guess.
    if (address.port.empty()) co_return Error{"address " + address.host + ": missing port in address"};
    const std::string& host = proxy ? proxy->host : address.host;
    const std::string& port = proxy ? proxy->port : address.port;
    error_code ec;
    tcp::resolver resolver(socket.get_executor());
    auto endpoints = co_await resolver.async_resolve(host, port, token(ec));
    if (closed) co_return kAbandoned;
    if (ec) co_return stepError("lookup", hostPort(host, port), ec);
    for (const auto& entry : endpoints) {
        if (closed) co_return kAbandoned;
        if (socket.is_open()) socket.close();
        ec = openCloseOnExec(socket, entry.endpoint().protocol());
        if (!ec) co_await socket.async_connect(entry.endpoint(), token(ec));
        if (!ec) break;
    }
    if (closed) co_return kAbandoned;
    if (ec) co_return stepError("connect", hostPort(host, port), ec);
    socket.set_option(tcp::no_delay(true), ec);
    if (proxy) co_return co_await socksConnect(socket, *proxy, address.host, address.port);
    co_return std::nullopt;
}

awaitable<MaybeError> handshakeTls(ssl::stream<tcp::socket>& stream, const BrokerAddress& address) {
    error_code ec;
    // SNI carries names only; the certificate is checked against names and IP addresses alike.
    error_code notAnAddress;
    asio::ip::make_address(address.host, notAnAddress);
    if (notAnAddress) SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(address.host));
    co_await stream.async_handshake(ssl::stream_base::client, token(ec));
    if (ec) co_return stepError("TLS handshake with", hostPort(address.host, address.port), ec);
    co_return std::nullopt;
}

template <class Next>
awaitable<MaybeError> handshakeWebSocket(websocket::stream<Next>& ws, const BrokerAddress& address) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(boost::beast::http::field::sec_websocket_protocol, "mqtt"); }));
    // Packet sizes are the MQTT reader's business; the WebSocket layer must not cut them short.
    ws.read_message_max(0);
    ws.binary(true);
    error_code ec;
    co_await ws.async_handshake(hostPort(address.host, address.port), address.path, token(ec));
    if (ec) co_return stepError("websocket handshake with", hostPort(address.host, address.port), ec);
    co_return std::nullopt;
}

template <class Stream>
class StreamTransport final : public Transport {
public:
    template <class... Args>
    StreamTransport(const BrokerAddress& address, const std::optional<SocksProxy>& proxy, Args&&... args)
        : address_(address), proxy_(proxy), stream_(std::forward<Args>(args)...) {}

    awaitable<MaybeError> open() override {
        if constexpr (std::is_same_v<Stream, LocalSocket>) {
            error_code ec = openCloseOnExec(stream_, asio::local::stream_protocol());
            if (!ec) co_await stream_.async_connect(asio::local::stream_protocol::endpoint(address_.path), token(ec));
            if (ec) co_return stepError("connect unix", address_.path, ec);
            co_return std::nullopt;
        } else {
            auto& socket = boost::beast::get_lowest_layer(stream_);
            if (auto err = co_await connectTcp(socket, address_, proxy_, closed_)) co_return err;
            if (closed_) co_return kAbandoned;
            if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
                co_return co_await handshakeTls(stream_, address_);
            } else if constexpr (std::is_same_v<Stream, websocket::stream<ssl::stream<tcp::socket>>>) {
                if (auto err = co_await handshakeTls(stream_.next_layer(), address_)) co_return err;
                if (closed_) co_return kAbandoned;
                co_return co_await handshakeWebSocket(stream_, address_);
            } else if constexpr (std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
                co_return co_await handshakeWebSocket(stream_, address_);
            } else {
                co_return std::nullopt;
            }
        }
    }

    awaitable<size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override {
        co_return co_await stream_.async_read_some(buffer, token(ec));
    }

    awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override {
        if constexpr (isWebSocket) {
            co_await stream_.async_write(buffer, token(ec));
        } else {
            co_await asio::async_write(stream_, buffer, token(ec));
        }
    }

    void close() override {
        closed_ = true;
        error_code ignored;
        auto& lowest = boost::beast::get_lowest_layer(stream_);
        if (lowest.is_open()) lowest.close(ignored);
    }

private:
    static constexpr bool isWebSocket = std::is_same_v<Stream, websocket::stream<tcp::socket>> ||
                                        std::is_same_v<Stream, websocket::stream<ssl::stream<tcp::socket>>>;
    BrokerAddress address_;
    std::optional<SocksProxy> proxy_;
    Stream stream_;
    bool closed_ = false;
};

// The reason for the oldest error OpenSSL queued. A file that cannot be opened queues a system
// error first, which has no reason text of its own: the C library's is taken.
std::string openSslReason() {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (ERR_SYSTEM_ERROR(code)) return std::system_category().message(ERR_GET_REASON(code));
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "unknown error";
}

Error trustFailure(const std::string& where) {
    return Error{"TLS: cannot load the trusted certificates: " + where + ": " + openSslReason()};
}

// OpenSSL asks for the passphrase of an encrypted key on the terminal unless told otherwise; the
// agent has nobody to ask. Refuses, and records through asked (when given) that it was asked.
int refusePassphrase(char*, int, int, void* asked) {
    if (asked) *static_cast<bool*>(asked) = true;
    return -1;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A read-only view of text already in memory (at most kMaxTlsFileBytes, so its size fits).
BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The text of a private key, overwritten before its memory goes back to the heap.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

Error fileFailure(std::string_view role, const std::string& path, std::string_view reason) {
    return Error{std::string(role) + " " + path + ": " + std::string(reason)};
}

bool endOfPem(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// Why PEM text gave nothing: "no start line" means there was no PEM block of the kind at all,
// which is said so.
std::string pemReason(std::string_view wanted) {
    if (!endOfPem(ERR_peek_last_error())) return openSslReason();
    ERR_clear_error();
    return "no PEM " + std::string(wanted) + " found";
}

// The trust store of the environment (see makeTlsContext).
MaybeError trustEnvironmentStore(SSL_CTX* handle) {
    const std::string file = environmentVariable("SSL_CERT_FILE");
    std::string directories = environmentVariable("SSL_CERT_DIR");
    if (file.empty() && directories.empty()) directories = X509_get_default_cert_dir();
    if (!file.empty() && SSL_CTX_load_verify_file(handle, file.c_str()) != 1) return trustFailure(file);
    // A directory is only named here (OpenSSL splits a ':'-separated list itself): a handshake
    // reads from it the one issuer it looks up.
    if (!directories.empty() && SSL_CTX_load_verify_dir(handle, directories.c_str()) != 1)
        return trustFailure(directories);
    return std::nullopt;
}

MaybeError trustBundle(SSL_CTX* handle, const std::string& path) {
    auto pem = readSmallFile(path, kMaxTlsFileBytes);
    if (!pem) return fileFailure("CA bundle", path, pem.error().message);
    BioPtr bio = memoryBio(*pem);
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(bio.get(), nullptr, refusePassphrase, nullptr);
    if (!entries) return fileFailure("CA bundle", path, openSslReason());
    X509_STORE* store = SSL_CTX_get_cert_store(handle);
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        X509* certificate = sk_X509_INFO_value(entries, i)->x509;
        if (certificate && X509_STORE_add_cert(store, certificate) == 1) ++added;
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    ERR_clear_error();
    if (added == 0) return fileFailure("CA bundle", path, "no PEM certificate found");
    return std::nullopt;
}

// The device's certificate, then the intermediate CAs that follow it in the same file.
MaybeError useCertificateChain(SSL_CTX* handle, const std::string& path) {
    auto pem = readSmallFile(path, kMaxTlsFileBytes);
    if (!pem) return fileFailure("client certificate", path, pem.error().message);
    BioPtr bio = memoryBio(*pem);
    X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, refusePassphrase, nullptr), X509_free);
    if (!leaf) return fileFailure("client certificate", path, pemReason("certificate"));
    if (SSL_CTX_use_certificate(handle, leaf.get()) != 1)
        return fileFailure("client certificate", path, openSslReason());
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(handle, next) != 1) {
            X509_free(next);
            return fileFailure("client certificate", path, openSslReason());
        }
    }
    // The chain ends where no further PEM block starts; anything else is a broken one.
    if (!endOfPem(ERR_peek_last_error())) return fileFailure("client certificate", path, openSslReason());
    ERR_clear_error();
    return std::nullopt;
}

// The device's private key, which must belong to the certificate already in use.
MaybeError usePrivateKey(SSL_CTX* handle, const std::string& path, const std::string& certificatePath) {
    auto read = readSmallFile(path, kMaxTlsFileBytes);
    if (!read) return fileFailure("client key", path, read.error().message);
    const WipedText pem{std::move(*read)};
    // Every PEM form of a private key ends its label so ("EC PRIVATE KEY", "ENCRYPTED PRIVATE
    // KEY", ...). Without one, OpenSSL's decoders would only say "unsupported".
    if (pem.text.find("PRIVATE KEY-----") == std::string::npos)
        return fileFailure("client key", path, "no PEM private key found");
    BioPtr bio = memoryBio(pem.text);
    bool askedForPassphrase = false;
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &askedForPassphrase), EVP_PKEY_free);
    if (askedForPassphrase) {
        ERR_clear_error();
        return fileFailure("client key", path,
                           "encrypted with a passphrase, which cannot be asked for: give the key unencrypted");
    }
    if (!key) return fileFailure("client key", path, openSslReason());
    if (X509_check_private_key(SSL_CTX_get0_certificate(handle), key.get()) != 1) {
        ERR_clear_error();
        return fileFailure("client key", path, "does not match client certificate " + certificatePath);
    }
    if (SSL_CTX_use_PrivateKey(handle, key.get()) != 1) return fileFailure("client key", path, openSslReason());
    return std::nullopt;
}

}  // namespace

Expected<std::shared_ptr<ssl::context>> makeTlsContext(const TlsFiles& files) {
    if (auto unpaired = checkTlsFilesPaired(files)) return *unpaired;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* handle = context->native_handle();
    // No user data: Asio owns that slot and frees what it finds there.
    SSL_CTX_set_default_passwd_cb(handle, refusePassphrase);
    ERR_clear_error();
    MaybeError failure = files.authority.empty() ? trustEnvironmentStore(handle) : trustBundle(handle, files.authority);
    if (!failure && !files.certificate.empty()) failure = useCertificateChain(handle, files.certificate);
    if (!failure && !files.key.empty()) failure = usePrivateKey(handle, files.key, files.certificate);
    if (failure) return *failure;
    error_code ignored;
    context->set_verify_mode(ssl::verify_peer, ignored);
    return context;
}

std::shared_ptr<Transport> makeTransport(asio::io_context& io, ssl::context* tls, const BrokerAddress& address,
                                         const std::optional<SocksProxy>& proxy) {
    switch (address.kind) {
        case TransportKind::Tcp: return std::make_shared<StreamTransport<tcp::socket>>(address, proxy, io);
        case TransportKind::Tls:
            return std::make_shared<StreamTransport<ssl::stream<tcp::socket>>>(address, proxy, io, *tls);
        case TransportKind::WebSocket:
            return std::make_shared<StreamTransport<websocket::stream<tcp::socket>>>(address, std::nullopt, io);
        case TransportKind::SecureWebSocket:
            return std::make_shared<StreamTransport<websocket::stream<ssl::stream<tcp::socket>>>>(address, std::nullopt,
                                                                                                 io, *tls);
        case TransportKind::Unix: return std::make_shared<StreamTransport<LocalSocket>>(address, std::nullopt, io);
    }
    return nullptr;
}

}  // namespace korvane::mqtt
