// Image references: checked and normalised before any request reaches the daemon, so a
// malformed name never turns into a pull of something else.
//
//   nginx                         -> docker.io / library/nginx, tag latest
//   team/model:2                  -> docker.io / team/model, tag 2
//   127.0.0.1:5000/team/model:2   -> 127.0.0.1:5000 / team/model, tag 2 (a port makes a registry)
//   team/model@sha256:<64 hex>    -> docker.io / team/model, that digest
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane::model {

inline constexpr const char* kDefaultRegistry = "docker.io";

struct ImageReference {
    std::string domain;  // the registry, host[:port]; kDefaultRegistry when the name gives none
    std::string path;    // the repository within it; "library/x" for a one-part name there
    std::string tag;     // empty when the reference names none
    std::string digest;  // "algorithm:hex", empty when the reference names none

    // The repository as people write it: no default registry, no "library/" namespace.
    std::string familiarName() const;
    // What a pull asks for: the digest when there is one, else the tag, else "latest".
    std::string pullTag() const;
};

// Every error text starts with "invalid reference format".
Expected<ImageReference> parseImageReference(std::string_view text);

}  // namespace korvane::model
