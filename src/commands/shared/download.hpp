// Fetching the file behind a download link into a file of the user's: through
// FILE.part, resumed from where an earlier run stopped, renamed only once the
// size (and a digest, when the platform gives one) checks out.
#pragma once

#include <string>
#include <string_view>

#include "commands/shared/runtime.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace quoll::commands::shared {

struct DownloadTarget {
  std::string path;    // FILE
  bool force = false;  // an existing FILE may be replaced
};

// link is the successful envelope whose data holds downloadUrl (and optionally
// fileSize and sha256). Prints one envelope: data {file, size, resumed_from,
// sha256, link} on success.
[[nodiscard]] Status DownloadLink(Runtime& rt, std::string_view label, output::Envelope link,
                                  const DownloadTarget& target);

}  // namespace quoll::commands::shared
