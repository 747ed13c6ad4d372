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

// Value equality, except that numbers match when they print the same: a large
// double prints as digits that read back as an exact integer of another value.
bool Same(const quoll::json::Value& a, const quoll::json::Value& b) {
  using quoll::json::Kind;
  if (a.is_number() && b.is_number()) return Encode(a) == Encode(b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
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
  for (Layout layout : {Layout::Compact, Layout::Indented}) {
    const std::string out = Encode(*v, layout);
    auto again = Decode(out);
    Check(again.has_value());
    Check(Same(*again, *v));
    Check(Encode(*again, layout) == out);

    std::string streamed;
    Encoder enc(layout, [&streamed](std::string_view chunk) {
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
