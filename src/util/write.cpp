/*
 * Writes text to a stdio stream and turns the errno of a failed write or flush into an error
 * value.
 */
#include "util/write.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "util/expected.hpp"

namespace quoll::util {

Error WriteFailure(int errnum) {
  if (errnum == 0) errnum = EIO;
  Error e(std::string("write output failed: ") + std::strerror(errnum));
  if (errnum == EPIPE) e.WithKind(std::string(kClosedPipe));
  return e;
}

Status WriteAll(std::FILE* f, std::string_view text) {
  // Clears any stale value, so a failure that sets no errno reaches WriteFailure as 0.
  errno = 0;
  const bool ok = (text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size()) &&
                  std::fflush(f) == 0;
  if (ok) return {};
  const int e = errno;
  std::clearerr(f);
  return std::unexpected(WriteFailure(e));
}

}  // namespace quoll::util
