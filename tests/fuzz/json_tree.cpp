// The JSON tree: whatever parses, written and parsed again, writes the same text (indented and
// compact), and a clone writes it too. Texts that do not parse leave a pending error and no tree.
#include "foundation/json_core.hpp"
#include "fuzz_setup.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace ondrel;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup::initialise();
  return 0;
}

namespace {

void require(bool ok) {
  if (!ok)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  json_core json;
  json_tree root(json.parse(text, "root"));
  if (!root) {
    require(json.failed());
    return 0;
  }
  require(!json.failed());
  for (const json_print_options options : {json_print_options{}, json_print_options{.compact = true}}) {
    const std::string first = json.serialize(root.get(), options);
    require(!json.failed());
    json_tree again(json.parse(first, "root"));
    require(again != nullptr && !json.failed());
    require(json.serialize(again.get(), options) == first);
    json_tree copy(json.clone(root.get()));
    require(json.serialize(copy.get(), options) == first);
  }
  return 0;
}
