#include "commands/shared/outcome.hpp"

#include <cerrno>

#include "commands/shared/streams.hpp"
#include "commands/shared/terminal.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands::shared {
namespace {

// The stream keeps its error flag: output that was not written whole is no
// success even where the command itself goes on (a best-effort raw log).
[[nodiscard]] Error WriteFailed() { return util::WriteFailure(errno); }

const Streams& Default() {
  static const Streams io;
  return io;
}

}  // namespace

Status PrintedOutcomes::OnEnvelope(const output::Envelope& env, output::Rendering how) {
  return output::Print(how, env, (io_ != nullptr ? *io_ : Default()).envelope());
}

Status PrintedOutcomes::OnText(std::string_view text, bool end) {
  std::FILE* out = (io_ != nullptr ? *io_ : Default()).out;
  errno = 0;
  bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (end) ok = std::fflush(out) == 0 && ok;
  if (!ok) return std::unexpected(WriteFailed());
  return {};
}

void PrintedOutcomes::OnPlainFailure(int, output::ErrorCode, std::string_view message) {
  // The text can carry bytes of a file or a server answer: kept inert.
  const std::string line = util::EscapeForTerminal(message) + "\n";
  std::FILE* err = (io_ != nullptr ? *io_ : Default()).err;
  std::fwrite(line.data(), 1, line.size(), err);
}

Status PrintedOutcomes::OnStatus(std::string_view line) {
  const Streams& io = io_ != nullptr ? *io_ : Default();
  // Status changes are for a person watching; scripts get the envelope alone.
  if (!io.ErrIsTerminal()) return {};
  if (std::fwrite(line.data(), 1, line.size(), io.err) != line.size() || std::fflush(io.err) != 0) {
    return std::unexpected(Error::Exit(1));  // nobody is reading any more
  }
  return {};
}

Status PrintedOutcomes::OnRemark(std::string_view text) {
  const Streams& io = io_ != nullptr ? *io_ : Default();
  return util::WriteAll(io.err, "quoll: " + std::string(text) + "\n");
}

void PrintedOutcomes::OnNotice(std::string_view text, NoticeFor who) {
  const Streams& io = io_ != nullptr ? *io_ : Default();
  if (who == NoticeFor::Person && !ErrIsTerminal(io)) return;
  // Notices name values from the file, the environment and the server: kept inert.
  const std::string line = util::EscapeForTerminal("notice: " + std::string(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), io.err);
  std::fflush(io.err);
}

}  // namespace quoll::commands::shared
