// Differential: whatever the bytes, rendering straight from the text accepts
// exactly what decoding accepts and writes exactly what encoding the decoded tree
// writes, compact and indented, with and without a sink; looking members up in the
// text finds what the tree holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // A string read in pieces gives the decoded bytes; each piece ends further on,
  // and one lying in the text is that text. Cut at any piece's end, the string
  // still validates, decodes to the rest, and the old index still renders it.
  if (root.is_string()) {
    std::string joined;
    std::vector<size_t> ends;
    size_t last = root.pos + 1;
    RawStringPieces(root, [&](std::string_view piece, size_t rawEnd) {
      Check(rawEnd > last && rawEnd < text.size());
      if (piece.data() >= text.data() && piece.data() < text.data() + text.size()) {
        Check(rawEnd >= piece.size() && text.substr(rawEnd - piece.size(), piece.size()) == piece);
      }
      last = rawEnd;
      joined.append(piece);
      ends.emplace_back(joined.size());
      ends.emplace_back(rawEnd);
    });
    Check(joined == tree->as_string());
    for (size_t i = 0; i < ends.size() && i < 64; i += 2) {
      std::string cut(text);
      const size_t at = RawCutString(cut, root.pos, ends[i + 1]);
      RawIndex again;
      Check(IndexRaw(cut, again));
      Check(again.root == at);
      const RawValue moved{cut, &index, at, 0};
      Encoder enc(Layout::Compact);
      enc.WriteRaw(moved);
      Check(enc.Take() == Encode(Value(tree->as_string().substr(ends[i]))));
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
