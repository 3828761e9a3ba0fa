// The TLS context: what a fresh context trusts and holds, which certificates a real handshake
// with a loopback TLS listener is verified against, the device's own certificate that a
// listener asking for one receives, and how each unusable file is reported.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "mqtt/transport.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;
using namespace korvane::mqtt;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// A CA trusted through a hashed directory (trusted/), a second CA in a file of its own, an
// empty directory, and a server certificate for 127.0.0.1 that the first CA signed. For the
// device's side: an intermediate CA under the first CA, a device certificate it signed
// (device.pem, key device.key) and the same with its chain (device-chain.pem); a device
// certificate of the second CA (stranger.pem, stranger.key); device.key encrypted as PKCS#8
// and in the traditional form; an Ed25519 key.
class Certificates {
public:
    Certificates() {
        const std::string ec = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        made_ = dir_.made() && run(
            "mkdir trusted empty"
            " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
            " && printf 'extendedKeyUsage=clientAuth\\n' > client.ext"
            " && printf 'basicConstraints=critical,CA:true\\nkeyUsage=keyCertSign\\n' > ca.ext"
            " && for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            "    -keyout $ca.key -out $ca.pem -days 2 -subj \"/CN=korvane test $ca\" || exit 1; done"
            " && " + ec + " -keyout server.key -out server.csr -subj /CN=broker"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            "    -extfile server.ext -out server.pem"
            " && " + ec + " -keyout intermediate.key -out intermediate.csr -subj /CN=intermediate"
            " && openssl x509 -req -in intermediate.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            "    -extfile ca.ext -out intermediate.pem"
            " && " + ec + " -keyout device.key -out device.csr -subj /CN=device"
            " && openssl x509 -req -in device.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial"
            "    -days 2 -extfile client.ext -out device.pem"
            " && cat device.pem intermediate.pem > device-chain.pem"
            " && " + ec + " -keyout stranger.key -out stranger.csr -subj /CN=stranger"
            " && openssl x509 -req -in stranger.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2"
            "    -extfile client.ext -out stranger.pem"
            " && openssl pkcs8 -topk8 -in device.key -v2 aes-256-cbc -passout pass:secret -out pkcs8-encrypted.key"
            " && openssl ec -in device.key -aes256 -passout pass:secret -out traditional-encrypted.key"
            " && openssl genpkey -algorithm ed25519 -out ed25519.key"
            " && mkfifo fifo && truncate -s 5M huge.pem"
            " && cp ca.pem trusted/ && openssl rehash trusted");
    }
    bool made() const { return made_; }
    std::string path(const std::string& name) const { return name.empty() ? "" : dir_.str() + "/" + name; }

private:
    bool run(const std::string& script) const {
        return std::system(("cd " + dir_.str() + " && (" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    test::TempDir dir_{"tls"};
    bool made_ = false;
};

// A variable's value for test::ScopedEnv: an empty one removes it.
std::optional<std::string> setUnlessEmpty(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// A TLS listener on a free loopback port that completes the server side of every handshake.
// Asking for a client certificate, it verifies it against ca.pem, refuses a handshake without
// one, and records how each handshake ended on its side: under TLS 1.3 the client's handshake
// is over before the server has judged the client's certificate.
class TlsListener {
public:
    explicit TlsListener(const Certificates& certificates, bool askForClientCertificate = false) {
        context_.use_certificate_chain_file(certificates.path("server.pem"));
        context_.use_private_key_file(certificates.path("server.key"), ssl::context::pem);
        if (askForClientCertificate) {
            context_.load_verify_file(certificates.path("ca.pem"));
            context_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        }
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsListener() {
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "ssl://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    // The server's side of the next handshake: "accepted <client's CN>", or why it failed.
    std::string nextOutcome() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [this] { return !outcomes_.empty(); })) return "no handshake within 10 s";
        std::string outcome = outcomes_.front();
        outcomes_.erase(outcomes_.begin());
        return outcome;
    }

private:
    void acceptNext() {
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec) return;
            auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context_);
            stream->async_handshake(ssl::stream_base::server, [this, stream](error_code handshake) {
                record(handshake ? handshake.message() : "accepted " + peerName(*stream));
            });
            acceptNext();
        });
    }

    static std::string peerName(ssl::stream<tcp::socket>& stream) {
        X509* peer = SSL_get_peer_certificate(stream.native_handle());
        if (!peer) return "(no certificate)";
        char name[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }

    void record(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }

    boost::asio::io_context io_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outcomes_;
};

MaybeError openTls(ssl::context& context, const std::string& url) {
    boost::asio::io_context io;
    auto transport = makeTransport(io, &context, *parseBrokerAddress(url), std::nullopt);
    std::optional<MaybeError> outcome;
    boost::asio::co_spawn(io, transport->open(), [&outcome](std::exception_ptr, MaybeError result) {
        outcome = std::move(result);
    });
    io.run_for(10s);
    if (!outcome) return Error{"no handshake outcome within 10 s"};
    return *outcome;
}

// Certificates the context's store holds now: loaded up front or looked up by a handshake.
int storedCertificates(ssl::context& context) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

class TrustStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certificates_.made()) << "openssl could not make the test certificates"; }
    Certificates certificates_;
};

TEST_F(TrustStore, DirectoriesAreConsultedByLookupAndTheFileIsLoaded) {
    struct Case {
        const char* name;
        std::string file{}, directories{};
        int storedAtStart;
        bool verifies;
        int storedAfter;
    };
    const Certificates& c = certificates_;
    const Case cases[] = {
        {.name = "directory only",
         .directories = c.path("trusted"),
         .storedAtStart = 0, .verifies = true, .storedAfter = 1},
        {.name = "one of several directories",
         .directories = c.path("empty") + ":" + c.path("trusted"),
         .storedAtStart = 0, .verifies = true, .storedAfter = 1},
        {.name = "directory without the CA",
         .directories = c.path("empty"),
         .storedAtStart = 0, .verifies = false, .storedAfter = 0},
        {.name = "file only",
         .file = c.path("ca.pem"),
         .storedAtStart = 1, .verifies = true, .storedAfter = 1},
        {.name = "file and directory",
         .file = c.path("other.pem"), .directories = c.path("trusted"),
         .storedAtStart = 1, .verifies = true, .storedAfter = 2},
        {.name = "file without the CA",
         .file = c.path("other.pem"),
         .storedAtStart = 1, .verifies = false, .storedAfter = 1},
    };
    TlsListener listener(certificates_);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test::ScopedEnv file("SSL_CERT_FILE", setUnlessEmpty(test.file));
        test::ScopedEnv directories("SSL_CERT_DIR", setUnlessEmpty(test.directories));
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
    test::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv directories("SSL_CERT_DIR", std::nullopt);
    auto context = makeTlsContext({});
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(storedCertificates(**context), 0);
}

TEST_F(TrustStore, AnUnusableCertificateFileIsReportedWithItsReason) {
    const std::pair<std::string, std::string> cases[] = {
        {certificates_.path("missing.pem"), "No such file or directory"},
        {certificates_.path("server.ext"), "no certificate or crl found"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        test::ScopedEnv file("SSL_CERT_FILE", setUnlessEmpty(path));
        auto context = makeTlsContext({});
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().message, "TLS: cannot load the trusted certificates: " + path + ": " + reason);
    }
}

// The device's certificate reaches a broker that asks for one, with the intermediate CA that
// follows it in its file; a broker that trusts only the root refuses it without that chain, and
// refuses a certificate of another CA or none at all.
TEST_F(TrustStore, TheDeviceCertificateIsPresentedWithItsChain) {
    const Certificates& c = certificates_;
    const std::string authority = c.path("ca.pem");
    const std::pair<TlsFiles, std::string> cases[] = {
        {{c.path("device-chain.pem"), c.path("device.key"), authority}, "accepted device"},
        {{c.path("device.pem"), c.path("device.key"), authority}, "certificate verify failed"},
        {{c.path("stranger.pem"), c.path("stranger.key"), authority}, "certificate verify failed"},
        {{"", "", authority}, "peer did not return a certificate"},
    };
    TlsListener listener(certificates_, true);
    for (const auto& [files, serverSaw] : cases) {
        SCOPED_TRACE(files.certificate);
        auto context = makeTlsContext(files);
        ASSERT_TRUE(context) << context.error().message;
        (void)openTls(**context, listener.url());
        const std::string outcome = listener.nextOutcome();
        EXPECT_NE(outcome.find(serverSaw), std::string::npos) << serverSaw << " / " << outcome;
    }
}

// A CA bundle of the device's own replaces the trust store of the environment, loaded up front.
TEST_F(TrustStore, TheDeviceCaBundleReplacesTheEnvironmentTrustStore) {
    const Certificates& c = certificates_;
    TlsListener listener(certificates_);
    const struct {
        std::string authority, environmentFile;
        bool verifies;
    } cases[] = {{c.path("ca.pem"), c.path("other.pem"), true}, {c.path("other.pem"), c.path("ca.pem"), false}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.authority);
        test::ScopedEnv file("SSL_CERT_FILE", setUnlessEmpty(test.environmentFile));
        test::ScopedEnv directories("SSL_CERT_DIR", setUnlessEmpty(c.path("trusted")));
        auto context = makeTlsContext({"", "", test.authority});
        ASSERT_TRUE(context) << context.error().message;
        EXPECT_EQ(storedCertificates(**context), 1);
        const MaybeError failure = openTls(**context, listener.url());
        EXPECT_EQ(!failure, test.verifies) << (failure ? failure->message : "verified");
    }
}

// Every file that cannot be used stops the context with the file's role, its path and the reason.
TEST_F(TrustStore, AnUnusableDeviceFileIsNamedWithItsReason) {
    const Certificates& c = certificates_;
    const std::string device = c.path("device.pem"), key = c.path("device.key"), ca = c.path("ca.pem");
    const std::string encrypted = "encrypted with a passphrase, which cannot be asked for: give the key unencrypted";
    const std::pair<TlsFiles, std::string> cases[] = {
        {{c.path("missing.pem"), key, ca}, "client certificate " + c.path("missing.pem") + ": no such file or directory"},
        {{c.path("trusted"), key, ca}, "client certificate " + c.path("trusted") + ": is a directory"},
        {{device, c.path("fifo"), ca}, "client key " + c.path("fifo") + ": not a regular file"},
        {{device, key, c.path("huge.pem")}, "CA bundle " + c.path("huge.pem") + ": larger than 4194304 bytes"},
        {{c.path("server.ext"), key, ca}, "client certificate " + c.path("server.ext") + ": no PEM certificate found"},
        {{device, device, ca}, "client key " + device + ": no PEM private key found"},
        {{device, key, c.path("server.ext")}, "CA bundle " + c.path("server.ext") + ": no PEM certificate found"},
        {{device, c.path("stranger.key"), ca},
         "client key " + c.path("stranger.key") + ": does not match client certificate " + device},
        {{device, c.path("ed25519.key"), ca},
         "client key " + c.path("ed25519.key") + ": does not match client certificate " + device},
        {{device, c.path("pkcs8-encrypted.key"), ca}, "client key " + c.path("pkcs8-encrypted.key") + ": " + encrypted},
        {{device, c.path("traditional-encrypted.key"), ca},
         "client key " + c.path("traditional-encrypted.key") + ": " + encrypted},
        {{device, "", ca}, "client key: not set beside client certificate " + device},
    };
    for (const auto& [files, message] : cases) {
        auto context = makeTlsContext(files);
        EXPECT_EQ(context ? "a context" : context.error().message, message);
    }
}

}  // namespace
