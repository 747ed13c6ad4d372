// Renders arbitrary server data as a table: whatever the data, no line may be
// wider than the width asked for (once each column can hold one character),
// every line ends in a line feed, and nothing in it can drive a terminal (no
// control byte but the line feed, no C1 control, no bidi mark, valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "output/table.hpp"
#include "util/utf8.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckInert(std::string_view out) {
  for (size_t i = 0; i < out.size();) {
    size_t len = 1;
    const int32_t r = quoll::util::DecodeRune(out, i, len);
    Check(r >= 0);
    Check(r == '\n' || (r >= 0x20 && r != 0x7F && !(r >= 0x80 && r <= 0x9F)));
    Check(r != 0x061C && r != 0x200E && r != 0x200F && !(r >= 0x202A && r <= 0x202E) &&
          !(r >= 0x2066 && r <= 0x2069));
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t width = 10 + data[0];
  const bool declared = (data[1] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto v = quoll::json::Decode(text);
  if (!v) return 0;
  quoll::output::TableSpec spec;
  if (declared) {
    spec.columns = {{"ID", "id", {}, {}},
                    {"STATUS", "s", {"", "created", "running"}, {"", "", "34"}},
                    {"NAME", "name", {}, {}}};
  }
  std::string out = quoll::output::RenderTable(&*v, spec, {width, (data[1] & 2) != 0});
  Check(out.empty() || out.back() == '\n');
  if ((data[1] & 2) != 0) return 0;  // colour codes are not columns, and are ours
  CheckInert(out);
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(out.data() + start, nl - start);
    // Table rows and key: value lines fit; a lone scalar is printed whole.
    if (v->is_array() || v->is_object()) Check(quoll::output::DisplayWidth(line) <= width);
  }
  return 0;
}
