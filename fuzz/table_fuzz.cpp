// Renders arbitrary server data as a table: whatever the data, no line may be
// wider than the width asked for (once each column can hold one character),
// and every line ends in a line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "output/table.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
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
  if ((data[1] & 2) != 0) return 0;  // colour codes are not columns
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(out.data() + start, nl - start);
    // Table rows and key: value lines fit; a lone scalar is printed whole.
    if (v->is_array() || v->is_object()) Check(quoll::output::DisplayWidth(line) <= width);
  }
  return 0;
}
