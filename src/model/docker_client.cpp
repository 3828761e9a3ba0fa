/*
 * Builds the handle for the Docker daemon from the environment: the host is split first, then the
 * TLS files are read and checked, then the API version is chosen. The first step that fails ends
 * the work with its error, so a caller gets a complete handle or none. The certificate texts are
 * held in memory, so a file changed later does not reach a handle already made.
 */
#include "model/docker_client.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace korvane::model {

namespace {

constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
constexpr const char* kDefaultApiVersion = "1.43";

MaybeError parseHost(const std::string& host, DockerClient& client) {
    size_t sep = host.find("://");
    if (sep == std::string::npos || sep + 3 == host.size())
        return Error{"unable to parse docker host `" + host + "`"};
    client.host = host;
    client.proto = host.substr(0, sep);
    client.address = host.substr(sep + 3);
    if (client.proto == "tcp") {
        // The rest is a URL: host and port address the daemon, the path prefixes every request.
        size_t slash = client.address.find('/');
        if (slash != std::string::npos) {
            // The path must be copied out before the next line cuts it off the address.
            client.basePath = client.address.substr(slash);
            client.address.resize(slash);
        }
        // Request paths bring their own leading "/", so a lone "/" as prefix would double it.
        if (client.basePath == "/") client.basePath.clear();
    }
    return std::nullopt;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Parses the first certificate in the text and keeps only whether that worked. X509_free accepts
// null, so a failed parse needs no branch.
bool pemHoldsCertificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    X509_free(cert);
    return cert != nullptr;
}

bool pemHoldsPrivateKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY_free(key);
    return key != nullptr;
}

MaybeError loadTls(const std::string& certPath, DockerTls& tls) {
    const std::string ca = certPath + "/ca.pem";
    auto caPem = readWholeFile(ca);
    if (!caPem) return Error{"Could not read CA certificate \"" + ca + "\": " + caPem.error().message};
    if (!pemHoldsCertificate(*caPem)) return Error{"failed to append certificates from PEM file: \"" + ca + "\""};
    auto certPem = readWholeFile(certPath + "/cert.pem");
    if (!certPem) return Error{"Could not load X509 key pair: " + certPem.error().message};
    auto keyPem = readWholeFile(certPath + "/key.pem");
    if (!keyPem) return Error{"Could not load X509 key pair: " + keyPem.error().message};
    if (!pemHoldsCertificate(*certPem) || !pemHoldsPrivateKey(*keyPem))
        return Error{"Could not load X509 key pair: no valid certificate and private key in \"" + certPath + "\""};
    // The texts move in only after all the checks, so a failed load leaves tls as it was.
    tls.caPem = std::move(*caPem);
    tls.certPem = std::move(*certPem);
    tls.keyPem = std::move(*keyPem);
    return std::nullopt;
}

}  // namespace

Expected<DockerClient> makeDockerClient(const Environment& env) {
    DockerClient client;
    std::string host = environmentValue(env, "DOCKER_HOST");
    if (auto err = parseHost(host.empty() ? kDefaultHost : host, client)) return *err;

    std::string certPath = environmentValue(env, "DOCKER_CERT_PATH");
    // Without a certificate path the connection stays without TLS and DOCKER_TLS_VERIFY is not
    // read.
    if (!certPath.empty()) {
        if (auto err = loadTls(certPath, client.tls)) return *err;
        client.useTls = true;
        // Any non-empty value turns verification on, "0" and "false" included.
        client.tls.verify = !environmentValue(env, "DOCKER_TLS_VERIFY").empty();
    }

    std::string version = environmentValue(env, "DOCKER_API_VERSION");
    client.apiVersion = version.empty() ? kDefaultApiVersion : version;
    return client;
}

void closeDockerClient(DockerClient&) {
    // Requests hold no connection between calls, so nothing stays idle.
}

}  // namespace korvane::model
