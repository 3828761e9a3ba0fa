// Image references, checked and normalised before any request reaches the Docker daemon. An
// accepted reference is well-formed in every part, and its canonical text (and, where that is
// unambiguous, its familiar name) parses back to the same reference.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "model/reference.hpp"

using namespace korvane;
using namespace korvane::model;
using korvane::fuzz::require;

namespace {

std::string withTagAndDigest(std::string name, const ImageReference& ref) {
    if (!ref.tag.empty()) name += ":" + ref.tag;
    if (!ref.digest.empty()) name += "@" + ref.digest;
    return name;
}

bool same(const ImageReference& a, const ImageReference& b) {
    return a.domain == b.domain && a.path == b.path && a.tag == b.tag && a.digest == b.digest;
}

// A familiar name whose first component looks like a registry would name that registry, and
// one of 64 hexadecimal digits alone would name an image by its id.
bool familiarIsUnambiguous(const ImageReference& ref) {
    if (ref.domain != kDefaultRegistry) return true;
    const std::string familiar = withTagAndDigest(ref.familiarName(), ref);
    if (familiar.size() == 64 && familiar.find_first_not_of("0123456789abcdef") == std::string::npos) return false;
    std::string_view first = std::string_view(ref.path).substr(0, ref.path.find('/'));
    return ref.path.starts_with("library/") ||
           (first.find_first_of(".:") == std::string_view::npos && first != "localhost");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ref = parseImageReference(text);
    if (!ref) {
        require(ref.error().message.starts_with("invalid reference format"), "refusals say what they are");
        return 0;
    }
    require(!ref->domain.empty() && !ref->path.empty(), "a reference has a registry and a repository");
    for (char c : ref->path) require(!(c >= 'A' && c <= 'Z'), "repository names are lower case", text);
    require(ref->domain.size() + 1 + ref->path.size() <= 255, "names stay within 255 characters");
    require(!ref->pullTag().empty(), "a pull always names a tag or digest");
    if (ref->domain == kDefaultRegistry)
        require(ref->path.find('/') != std::string::npos, "the default registry's names have a namespace");

    const std::string canonical = withTagAndDigest(ref->domain + "/" + ref->path, *ref);
    auto reparsed = parseImageReference(canonical);
    require(reparsed.ok() && same(*reparsed, *ref), "the canonical text parses to the same reference", canonical);

    if (familiarIsUnambiguous(*ref)) {
        const std::string familiar = withTagAndDigest(ref->familiarName(), *ref);
        auto fromFamiliar = parseImageReference(familiar);
        require(fromFamiliar.ok() && same(*fromFamiliar, *ref), "the familiar name parses to the same reference",
                familiar);
    }
    return 0;
}
