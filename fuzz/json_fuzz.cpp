// Decodes arbitrary bytes; whatever decodes must encode to text that decodes to
// the same value and encodes to the same text again, compact and indented, with
// and without a sink.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quoll::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = Decode(text);
  if (!v) {
    Check(!v.error().text().empty());
    return 0;
  }
  for (bool indent : {false, true}) {
    const std::string out = Encode(*v, indent);
    auto again = Decode(out);
    Check(again.has_value());
    Check(*again == *v);
    Check(Encode(*again, indent) == out);

    std::string streamed;
    Encoder enc(indent, [&streamed](std::string_view chunk) {
      streamed.append(chunk);
      return true;
    });
    enc.WriteValue(*v);
    Check(enc.Finish());
    Check(streamed == out);
  }
  // A copy is deep and equal.
  Value copy = *v;
  Check(copy == *v);
  return 0;
}
