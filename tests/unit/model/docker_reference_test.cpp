/*
 * Feeds image names to parseImageReference and checks either the parts it yields or the exact text
 * of its refusal. Accepted names are read back in two ways: as the full domain and path, and as
 * the short name and tag that a pull request carries. Refused names fall into groups with a
 * specific reason and a larger group that gets just the general format message.
 */
#include <gtest/gtest.h>

#include "model/reference.hpp"

using namespace korvane::model;

// The first component is a registry if it has a dot or a colon or is localhost; otherwise the name
// belongs to docker.io. There, a single component gains library/, and familiarName takes it off
// again. In docker.io/library/a/b two components follow library/, so the short name keeps it.
// Upper case is accepted in a registry and in a tag, but not in the path.
TEST(ImageReference, NormalisesToWhatThePullAsksFor) {
    const std::string digest = "sha256:" + std::string(64, 'a');
    struct Case {
        std::string text, domain, path, fromImage, tag;
    } cases[] = {
        {"nginx", "docker.io", "library/nginx", "nginx", "latest"},
        {"team/model:2", "docker.io", "team/model", "team/model", "2"},
        {"docker.io/library/nginx:1.25", "docker.io", "library/nginx", "nginx", "1.25"},
        {"index.docker.io/team/model", "docker.io", "team/model", "team/model", "latest"},
        {"docker.io/library/a/b", "docker.io", "library/a/b", "library/a/b", "latest"},
        {"127.0.0.1:5000/team/model:2", "127.0.0.1:5000", "team/model", "127.0.0.1:5000/team/model", "2"},
        {"localhost/model", "localhost", "model", "localhost/model", "latest"},
        {"localhost:5000/model", "localhost:5000", "model", "localhost:5000/model", "latest"},
        {"registry.example.com/a/b/c:v1.0-rc_1", "registry.example.com", "a/b/c", "registry.example.com/a/b/c",
         "v1.0-rc_1"},
        {"Registry.Example.com/model", "Registry.Example.com", "model", "Registry.Example.com/model", "latest"},
        {"[::1]:5000/model:3", "[::1]:5000", "model", "[::1]:5000/model", "3"},
        {"[fe80::1]/model", "[fe80::1]", "model", "[fe80::1]/model", "latest"},
        {"team/model@" + digest, "docker.io", "team/model", "team/model", digest},
        {"team/model:2@" + digest, "docker.io", "team/model", "team/model", digest},
        {"team/a__b.c-----d_e:V2", "docker.io", "team/a__b.c-----d_e", "team/a__b.c-----d_e", "V2"},
        {"my.registry/x", "my.registry", "x", "my.registry/x", "latest"},
    };
    for (const auto& c : cases) {
        auto ref = parseImageReference(c.text);
        // The streamed error is evaluated only when the assertion fails, so error() is not called
        // on a parsed reference.
        ASSERT_TRUE(ref.ok()) << c.text << ": " << ref.error().message;
        EXPECT_EQ(ref->domain, c.domain) << c.text;
        EXPECT_EQ(ref->path, c.path) << c.text;
        EXPECT_EQ(ref->familiarName(), c.fromImage) << c.text;
        // A digest beats a tag: team/model:2@sha256:... must pull by the digest and drop the 2.
        // With neither given the tag is latest.
        EXPECT_EQ(ref->pullTag(), c.tag) << c.text;
    }
}

// The digest rows differ in one property each: algorithm, length (63 digits) and case of the
// digits. The last row is 5 + 250 = 255 characters as typed, which alone would fit; it is refused
// because the docker.io/ put in front counts too and makes 265.
TEST(ImageReference, RefusesMalformedNames) {
    // A bare name of 64 hexadecimal digits looks just like a full image ID, so it cannot be a
    // repository name. The message quotes it, hence the shared string.
    const std::string hex64(64, 'f');
    struct Case {
        std::string text, error;
    } cases[] = {
        {"Team/model", "invalid reference format: repository name must be lowercase"},
        {"NGINX:latest", "invalid reference format: repository name must be lowercase"},
        {"127.0.0.1:5000/Team/model:2", "invalid reference format: repository name must be lowercase"},
        {hex64, "invalid reference format: repository name (" + hex64 + ") cannot be 64 hexadecimal digits"},
        {"", "invalid reference format: repository name must have at least one component"},
        {"nginx:", "invalid reference format"},
        {":2", "invalid reference format"},
        {"team//model", "invalid reference format"},
        {"team/model/", "invalid reference format"},
        {"-team/model", "invalid reference format"},
        {"team/model:2:3", "invalid reference format"},
        {"team/model:-2", "invalid reference format"},
        {"team/model:" + std::string(129, 'x'), "invalid reference format"},
        {"a..b/model", "invalid reference format"},
        {"host:port/model", "invalid reference format"},
        // A registry is host[:port] and nothing more.
        {"localhost:/model", "invalid reference format"},
        {"[::1]:/model", "invalid reference format"},
        {"[::1]5000/model", "invalid reference format"},
        {"[::1/model", "invalid reference format"},
        {"[]:5000/model", "invalid reference format"},
        {"[::1]:5000]/model", "invalid reference format"},
        {"user@registry.example/model", "invalid reference format"},
        {"team mate/model", "invalid reference format"},
        {"team/model@sha256:abc", "invalid reference format"},
        {"team/model@md5:" + std::string(32, 'a'), "invalid reference format: unsupported digest algorithm"},
        {"team/model@sha256:" + std::string(63, 'a'), "invalid reference format: invalid checksum digest length"},
        {"team/model@sha256:" + std::string(64, 'A'), "invalid reference format: invalid checksum digest format"},
        {"team/" + std::string(250, 'a'), "invalid reference format: repository name must not be more than 255 characters"},
    };
    for (const auto& c : cases) {
        auto ref = parseImageReference(c.text);
        ASSERT_FALSE(ref.ok()) << c.text;
        EXPECT_EQ(ref.error().message, c.error) << c.text;
    }
}
