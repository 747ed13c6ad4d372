// Log windows for `task logs` (and so for the task_logs tool): the flags, their
// checks, and one window of a log text printed as the command prints the log.
// The line and byte arithmetic is util/window; patterns are util/pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "util/pattern.hpp"
#include "util/window.hpp"

namespace quoll::commands::task_cmd {

struct WindowFlags {
  int64_t tail = 0;
  std::string grep;
  int64_t context = 0;
  int64_t after = 0;
  int64_t before = 0;
  int64_t sinceLine = 0;
  int64_t offset = 0;
  int64_t maxBytes = 0;
};

void AddWindowFlags(cli::Command& cmd, WindowFlags& f);

// What the flags given ask for; nullopt when none of them was given. A value
// out of range, a window flag --follow cannot take, or a pattern the engine
// refuses is an INVALID_ARGUMENT envelope.
struct LogWindow {
  util::WindowSpec spec;
  std::optional<util::Pattern> pattern;
};
[[nodiscard]] Result<std::optional<LogWindow>> ReadWindowFlags(shared::Runtime& rt,
                                                               std::string_view label,
                                                               const cli::Command& cmd,
                                                               const WindowFlags& f, bool follow);

// The envelope's account of a window: offset, next_offset, truncated, size.
json::Value WindowMeta(const util::Window& w);

// One fetch of the log, printed through the window: the text alone with --raw,
// else the envelope with the log member's text cut and meta.window. Data of
// another shape than a log is printed as it came.
[[nodiscard]] Status SendLogWindow(shared::Runtime& rt, const shared::Call& call,
                                   const LogWindow& window, bool raw);

// --follow through a window: each fetch prints the complete lines not printed
// before that the window keeps (the last lines are chosen in the first fetch
// only). A line still being written waits for its line feed, or for the end of
// the follow. A log shorter than the text printed so far is read again whole.
class WindowFollow {
 public:
  WindowFollow(shared::Runtime& rt, const LogWindow& window, bool raw);
  [[nodiscard]] Status Fetch(const shared::Call& call);
  // At the end of the follow: the last line, when it has no line feed yet.
  [[nodiscard]] Status Finish();

 private:
  // The window's text, at `from` in a log of `size` bytes: alone, or in the
  // envelope of the last fetch.
  [[nodiscard]] Status Print(util::Window w, uint64_t from, uint64_t size);

  shared::Runtime& rt_;
  util::WindowSpec spec_;
  std::optional<util::Pattern> pattern_;
  bool raw_;
  bool first_ = true;
  uint64_t from_ = 0;                     // the log's bytes read so far, up to a line's end
  std::string pending_;                   // what follows them: a line without its line feed yet
  std::optional<output::Envelope> last_;  // the last fetch's envelope, its data a tree
  std::string shape_;                     // data that is not a log, as last printed
};

}  // namespace quoll::commands::task_cmd
