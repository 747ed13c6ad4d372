// The parsers of command-line values (durations, integers, booleans, CSV lists,
// the timeout text) on arbitrary bytes: every input ends in a value or an error
// with a text, and every value survives its canonical form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/internal.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "util/strings.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A CSV record that reads back as the given fields.
std::string EncodeCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : fields[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quoll;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = cli::ParseDuration(text)) {
    const std::string canon = cli::FormatDuration(*d);
    auto again = cli::ParseDuration(canon);
    Check(again.has_value() && *again == *d);
    Check(cli::FormatDuration(*again) == canon);
  } else {
    Check(!d.error().text().empty());
  }

  if (auto t = commands::shared::ParseTimeout(text); !t) Check(!t.error().text().empty());

  if (auto n = cli::detail::ParseInt(text)) {
    const std::string canon = std::to_string(*n);
    auto again = cli::detail::ParseInt(canon);
    Check(again.has_value() && *again == *n);
    auto strict = util::ParseStrictInt64(canon);
    Check(strict.has_value() && *strict == *n);
  } else {
    Check(!n.error().text().empty());
  }
  if (auto n = util::ParseStrictInt64(text)) {
    // Decimal text without a leading zero means the same to both parsers.
    if (!text.empty() && text.find_first_not_of("+-0") != 0 && text.find('0') != 0 &&
        text.find("+0") != 0 && text.find("-0") != 0) {
      auto loose = cli::detail::ParseInt(text);
      Check(loose.has_value() && *loose == *n);
    }
  }

  if (auto b = cli::detail::ParseBool(text); !b) Check(!b.error().text().empty());

  if (auto fields = cli::ParseCSVRecord(text)) {
    // A quoted CR LF reads as LF, so a field that still holds CR LF (from CR CR LF)
    // has no text of its own.
    bool crlf = false;
    for (const auto& f : *fields) crlf = crlf || f.find("\r\n") != std::string::npos;
    if (!fields->empty() && !crlf) {
      auto again = cli::ParseCSVRecord(EncodeCSV(*fields));
      Check(again.has_value() && *again == *fields);
    }
  } else {
    Check(!fields.error().text().empty());
  }
  return 0;
}
