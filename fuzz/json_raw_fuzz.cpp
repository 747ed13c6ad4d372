// Differential: whatever the bytes, rendering straight from the text accepts
// exactly what decoding accepts and writes exactly what encoding the decoded tree
// writes, compact and indented, with and without a sink; looking members up in the
// text finds what the tree holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/raw.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quoll::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = Decode(text);
  RawIndex index;
  const bool indexed = IndexRaw(text, index);
  Check(indexed == tree.has_value());
  if (!indexed) return 0;
  const RawValue root = RawRoot(text, index);
  for (Layout layout : {Layout::Compact, Layout::Indented}) {
    for (bool sink : {false, true}) {
      std::string streamed;
      Encoder::Sink s;
      if (sink) {
        s = [&streamed](std::string_view chunk) {
          streamed.append(chunk);
          return true;
        };
      }
      Encoder enc(layout, s);
      enc.WriteRaw(root);
      Check(enc.Finish());
      const std::string out = sink ? streamed : enc.Take();
      Check(out == Encode(*tree, layout));
    }
  }
  if (tree->is_object()) {
    for (const auto& [key, value] : tree->as_object()) {
      auto found = RawFind(root, key);
      Check(found.has_value());
      Encoder enc(Layout::Compact);
      enc.WriteRaw(*found);
      Check(enc.Take() == Encode(value));
    }
  }
  return 0;
}
