// The TLS broker's trust store: what a fresh context holds, and which certificates a real
// handshake with a loopback TLS listener is verified against.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "messaging/mqtt/transport.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// A CA trusted through a hashed directory (trusted/), a second CA in a file of its own, an
// empty directory, and a server certificate for 127.0.0.1 that the first CA signed.
class Certificates {
public:
    Certificates() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array rather than a string literal.
        char pattern[] = "/tmp/korvane-tls-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
        // If no directory could be made, the && skips the script and made_ stays false. The steps
        // are chained the same way, so the first failure fails the whole script. The loop needs
        // its own "|| exit 1" because a shell loop returns only the status of its last round: a
        // failure for ca would be hidden by a success for other. The final rehash adds the links
        // named by subject hash through which OpenSSL finds a CA in a directory; the copied ca.pem
        // alone would not be found.
        made_ = !dir_.empty() && run(
            "mkdir trusted empty"
            " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
            " && for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            "    -keyout $ca.key -out $ca.pem -days 2 -subj \"/CN=korvane test $ca\" || exit 1; done"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
            "    -out server.csr -subj /CN=broker"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            "    -extfile server.ext -out server.pem"
            " && cp ca.pem trusted/ && openssl rehash trusted");
    }
    // Also clears up after a script that stopped halfway, since it depends on dir_ and not on
    // made_.
    ~Certificates() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool made() const { return made_; }
    std::string path(const std::string& name) const { return name.empty() ? "" : dir_ + "/" + name; }

private:
    // The cd happens in the child shell, so the test process keeps its working directory. The
    // parentheses make the redirection cover every command of the script.
    bool run(const std::string& script) const {
        return std::system(("cd " + dir_ + " && (" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::string dir_;
    bool made_ = false;
};

// Sets (or, given an empty value, removes) one variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value.empty()) ::unsetenv(name);
        else ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A TLS listener on a free loopback port that completes the server side of every handshake.
class TlsListener {
public:
    explicit TlsListener(const Certificates& certificates) {
        context_.use_certificate_chain_file(certificates.path("server.pem"));
        context_.use_private_key_file(certificates.path("server.key"), ssl::context::pem);
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        // The first accept must be pending before the thread starts, as run() returns at once when
        // the context has no work.
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsListener() {
        // An accept is normally pending, so run() would not return by itself and join() would hang
        // without the stop.
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "ssl://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void acceptNext() {
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec) return;
            auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context_);
            // The handler's copy of the shared pointer keeps the stream alive until the handshake
            // ends; the connection closes when the last copy goes. The error is ignored because
            // clients that reject the certificate are part of the tests, which judge the result on
            // the client's side.
            stream->async_handshake(ssl::stream_base::server, [stream](error_code) {});
            acceptNext();
        });
    }

    // Declared before the acceptor, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

MaybeError openTls(ssl::context& context, const std::string& url) {
    boost::asio::io_context io;
    auto transport = makeTransport(io, &context, *parseBrokerAddress(url), std::nullopt);
    std::optional<MaybeError> outcome;
    boost::asio::co_spawn(io, transport->open(), [&outcome](std::exception_ptr, MaybeError result) {
        outcome = std::move(result);
    });
    // Returns as soon as the coroutine has finished and no work is left; the 10 s are only an
    // upper limit. An outcome still empty afterwards means the handshake never completed, while
    // one holding an empty MaybeError means success.
    io.run_for(10s);
    if (!outcome) return Error{"no handshake outcome within 10 s"};
    return *outcome;
}

// Certificates the context's store holds now: loaded up front or looked up by a handshake.
int storedCertificates(ssl::context& context) {
    // Both getters lend their result, so there is nothing to free here.
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

class TrustStore : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on missing
    // certificates.
    void SetUp() override { ASSERT_TRUE(certificates_.made()) << "openssl could not make the test certificates"; }
    Certificates certificates_;
};

TEST_F(TrustStore, DirectoriesAreConsultedByLookupAndTheFileIsLoaded) {
    struct Case {
        const char* name;
        std::string file, directories;
        int storedAtStart;
        bool verifies;
        int storedAfter;
    };
    const Certificates& c = certificates_;
    // An empty string leaves that variable unset. In "file and directory" the store starts with
    // other.pem, 1 certificate; the handshake then finds ca.pem in trusted/ and the store keeps
    // it, making 2.
    const Case cases[] = {
        {"directory only", "", c.path("trusted"), 0, true, 1},
        {"one of several directories", "", c.path("empty") + ":" + c.path("trusted"), 0, true, 1},
        {"directory without the CA", "", c.path("empty"), 0, false, 0},
        {"file only", c.path("ca.pem"), "", 1, true, 1},
        {"file and directory", c.path("other.pem"), c.path("trusted"), 1, true, 2},
        {"file without the CA", c.path("other.pem"), "", 1, false, 1},
    };
    TlsListener listener(certificates_);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ScopedVariable file("SSL_CERT_FILE", test.file);
        ScopedVariable directories("SSL_CERT_DIR", test.directories);
        // Each case needs a new context: a CA found by one handshake stays in the store and would
        // distort the next case's counts.
        auto context = makeTlsContext({});
        ASSERT_TRUE(context) << context.error().message;
        EXPECT_EQ(storedCertificates(**context), test.storedAtStart);
        const MaybeError failure = openTls(**context, listener.url());
        if (test.verifies) EXPECT_FALSE(failure) << failure->message;
        else EXPECT_TRUE(failure && failure->message.find("certificate verify failed") != std::string::npos)
            << (failure ? failure->message : "verified");
        EXPECT_EQ(storedCertificates(**context), test.storedAfter);
    }
}

// Unset, the system's trust store is a directory to look issuers up in: a fresh context holds
// none of its certificates, where loading the system bundle would hold every one.
TEST_F(TrustStore, TheSystemTrustStoreIsNotLoadedUpFront) {
    ScopedVariable file("SSL_CERT_FILE", "");
    ScopedVariable directories("SSL_CERT_DIR", "");
    auto context = makeTlsContext({});
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(storedCertificates(**context), 0);
}

TEST_F(TrustStore, AnUnusableCertificateFileIsReportedWithItsReason) {
    // One path does not exist; the other is a file the fixture did write, but which holds
    // extension settings and no certificate.
    const std::pair<std::string, std::string> cases[] = {
        {certificates_.path("missing.pem"), "No such file or directory"},
        {certificates_.path("server.ext"), "no certificate or crl found"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        ScopedVariable file("SSL_CERT_FILE", path);
        auto context = makeTlsContext({});
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().message, "TLS: cannot load the trusted certificates: " + path + ": " + reason);
    }
}

}  // namespace
