// The Docker Engine API client handle, made once from the environment at start-up and shared
// by every command task. Making it contacts no daemon.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/text.hpp"

namespace korvane::model {

struct DockerTls {
    std::string caPem;    // ca.pem
    std::string certPem;  // cert.pem
    std::string keyPem;   // key.pem
    bool verify = false;  // DOCKER_TLS_VERIFY set
};

struct DockerClient {
    std::string host;        // DOCKER_HOST as given, or the default
    std::string proto;       // "unix", "tcp", ...
    std::string address;     // socket path for unix, host:port for tcp
    std::string basePath;    // the tcp URL's path, a prefix of every request path
    std::string apiVersion;  // named in every request path: "/v" + apiVersion
    bool useTls = false;
    DockerTls tls;
};

// DOCKER_HOST (default unix:///var/run/docker.sock), DOCKER_API_VERSION (default 1.43),
// DOCKER_CERT_PATH (ca.pem, cert.pem, key.pem: TLS) and DOCKER_TLS_VERIFY.
// Fails with "unable to parse docker host `VALUE`" or when a certificate file cannot be loaded.
Expected<DockerClient> makeDockerClient(const Environment& env);

// Releases the client's idle connections at shutdown.
void closeDockerClient(DockerClient& client);

}  // namespace korvane::model
