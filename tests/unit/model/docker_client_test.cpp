/*
 * Turns small environment maps into Docker client settings through makeDockerClient and checks the
 * socket kind, address, base path, API version and TLS material that come out. A bad value must
 * give an error with a fixed text, not a client with defaults. The certificate case works on real
 * files in a temporary directory and needs openssl on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/docker_client.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;

TEST(DockerClient, HostForms) {
    struct Case {
        const char* host;
        const char* proto;
        const char* address;
        const char* basePath;
    } cases[] = {
        {"", "unix", "/var/run/docker.sock", ""},
        {"unix:///run/d.sock", "unix", "/run/d.sock", ""},
        {"tcp://127.0.0.1:2375", "tcp", "127.0.0.1:2375", ""},
        {"tcp://10.0.0.1:2376/prefix/x", "tcp", "10.0.0.1:2376", "/prefix/x"},
    };
    for (const auto& c : cases) {
        Environment env;
        // An empty host leaves DOCKER_HOST out of the map, so the first row covers the unset
        // variable, not one set to empty text.
        if (*c.host) env["DOCKER_HOST"] = c.host;
        auto client = model::makeDockerClient(env);
        ASSERT_TRUE(client.ok()) << c.host;
        EXPECT_EQ(client->proto, c.proto);
        EXPECT_EQ(client->address, c.address);
        EXPECT_EQ(client->basePath, c.basePath);
        EXPECT_EQ(client->apiVersion, "1.43");
        EXPECT_FALSE(client->useTls);
    }
}

TEST(DockerClient, UnparsableHostsAndVersion) {
    // Two of these lack a scheme, and the third has a scheme with nothing behind it.
    for (const char* host : {"localhost:2375", "unix://", "/var/run/docker.sock"}) {
        auto client = model::makeDockerClient({{"DOCKER_HOST", host}});
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().message, std::string("unable to parse docker host `") + host + "`");
    }
    auto versioned = model::makeDockerClient({{"DOCKER_API_VERSION", "1.41"}});
    ASSERT_TRUE(versioned.ok());
    EXPECT_EQ(versioned->apiVersion, "1.41");
}

TEST(DockerClient, CertificateDirectory) {
    test::TempDir tmp("docker");
    ASSERT_TRUE(tmp.made());
    const std::string dir = tmp.str();
    auto missing = model::makeDockerClient({{"DOCKER_CERT_PATH", dir}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "Could not read CA certificate \"" + dir + "/ca.pem\": open " + dir + "/ca.pem: no such file or directory");

    // The self-signed certificate is copied as its own CA, and -nodes leaves the key without a
    // passphrase, so all three files load unattended.
    std::string make = "cd " + dir +
                       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 "
                       "-subj /CN=test >/dev/null 2>&1 && cp cert.pem ca.pem";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto loaded = model::makeDockerClient({{"DOCKER_CERT_PATH", dir}, {"DOCKER_TLS_VERIFY", "1"}});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_TRUE(loaded->useTls);
    EXPECT_TRUE(loaded->tls.verify);
    EXPECT_NE(loaded->tls.keyPem.find("PRIVATE KEY"), std::string::npos);

    // Overwriting the key alone keeps ca.pem and cert.pem readable, so the failure must come from
    // pairing key and certificate.
    ASSERT_EQ(std::system(("echo garbage > " + dir + "/key.pem").c_str()), 0);
    auto badKey = model::makeDockerClient({{"DOCKER_CERT_PATH", dir}});
    ASSERT_FALSE(badKey.ok());
    // rfind from position 0 tests a prefix; the detail after the colon is left open.
    EXPECT_EQ(badKey.error().message.rfind("Could not load X509 key pair: ", 0), 0u);
    std::system(("rm -rf " + dir).c_str());
}
