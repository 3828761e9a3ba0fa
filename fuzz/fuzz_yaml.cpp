// The YAML reader and writer. What the writer writes, within the nesting the reader takes, the
// reader reads back to the same tree: same kinds (integers stay integers), same values, texts
// repaired to UTF-8 where a tree holds ill-formed bytes (the reader itself hands out none); deeper
// trees do not read back. The input is taken both as YAML and as JSON, so trees of every shape
// the agent writes (configuration files read from either format) reach the writer.
#include <cstddef>
#include <cstdint>

#include "formats/yaml.hpp"
#include "fuzz_support.hpp"

using namespace korvane;
using korvane::fuzz::require;

namespace {

void roundTrip(const Json& tree) {
    if (checkYamlNesting(tree)) {
        require(!readYaml(writeYaml(tree)), "a tree refused for its nesting would not read back");
        return;
    }
    const Json expected = fuzz::repairedTree(tree);
    const std::string written = writeYaml(tree);
    auto reread = readYaml(written);
    require(reread.ok(), "the written YAML reads", written + (reread ? "" : "\n" + reread.error().message));
    require(fuzz::sameTree(*reread, expected), "written YAML reads back to the same tree", written);
    // Writing depends on the tree alone (a repaired text may be quoted differently than its
    // original was).
    require(writeYaml(*reread) == writeYaml(expected), "writing is stable", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto tree = readYaml(text)) {
        require(fuzz::allTextIsUtf8(*tree), "the reader hands out well-formed UTF-8 only");
        roundTrip(*tree);
    } else require(tree.error().message.starts_with("yaml: "), "a refused document says why");
    if (auto tree = readJson(text)) roundTrip(*tree);
    return 0;
}
