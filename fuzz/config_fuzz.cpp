// Reads arbitrary bytes as config.yaml; whatever reads must be written as text
// that reads back to the same configuration and is written to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/utf8.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (quoll::util::DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// Only valid text is ever stored, so only such configurations must round-trip.
bool AllValid(const quoll::config::FileConfig& cfg) {
  if (!ValidUTF8(cfg.Current)) return false;
  for (const auto& [name, p] : cfg.Profiles) {
    if (!ValidUTF8(name) || !ValidUTF8(p.BaseURL) || !ValidUTF8(p.APIKey) ||
        !ValidUTF8(p.Timeout)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = quoll::config::ParseYAML(text);
  if (!cfg) {
    const std::string& e = cfg.error().text();
    Check(e.starts_with("read config failed: ") || e.starts_with("parse config failed: "));
    return 0;
  }
  if (!AllValid(*cfg)) return 0;
  std::string written = quoll::config::RenderYAML(*cfg);
  auto back = quoll::config::ParseYAML(written);
  Check(back.has_value());
  Check(back->Current == cfg->Current);
  Check(back->Profiles == cfg->Profiles);
  Check(quoll::config::RenderYAML(*back) == written);
  return 0;
}
