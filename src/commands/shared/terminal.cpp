/*
 * Keeps one redrawn progress line on the error stream and erases it before other text goes out.
 * ShowProgress hands escaped text, a width and the colour choice to StatusLine::Show, which
 * records the stream and the text it drew under a mutex. ClearProgress undoes that, and Notice and
 * TerminalNote call it before they write. WatchSlowRequest feeds the same line from a request's
 * waiting callback.
 */
#include "commands/shared/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/table.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {

void StatusLine::Show(std::FILE* f, std::string_view text, size_t width, bool plain) {
  std::lock_guard<std::mutex> lock(mu_);
  // The last column stays free: a line that fills it wraps on some terminals.
  std::string cut = output::Truncate(text, width > 1 ? width - 1 : 1);
  // Callers redraw many times a second; the terminal hears only of a change.
  if (shown_ == f && cut == text_) return;
  text_ = cut;
  std::string line = "\r";
  line += plain ? cut : "\x1b[2m" + cut + "\x1b[0m";
  // Erases to the end of the line, or a shorter text would leave the tail of a longer earlier one
  // standing.
  line += "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  shown_ = f;
}

void StatusLine::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (shown_ == nullptr) return;
  std::fwrite("\r\x1b[K", 1, 4, shown_);
  std::fflush(shown_);
  // text_ keeps its old value; the null shown_ is what makes the next Show draw even the same text
  // again.
  shown_ = nullptr;
}

bool StatusLine::Shown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_ != nullptr;
}

namespace {

// A positive COLUMNS wins over the terminal's own size. A value such as "0" or "wide" is passed
// over, then the window size is asked for, and 80 stands in when that gives nothing.
size_t ErrWidth(const Runtime& rt) {
  if (const char* c = std::getenv("COLUMNS")) {
    if (auto n = util::ParseStrictInt64(util::TrimSpace(c)); n && *n > 0) {
      return static_cast<size_t>(*n);
    }
  }
  struct winsize ws {};
  if (ioctl(::fileno(rt.io.err), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool NoColour() {
  const char* nc = std::getenv("NO_COLOR");
  return nc != nullptr && nc[0] != '\0';
}

}  // namespace

bool ErrIsTerminal(const Streams& io) {
  if (io.err == nullptr || !io.isTerminal(::fileno(io.err))) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

bool ErrIsTerminal(const Runtime& rt) { return ErrIsTerminal(rt.io); }

void Notice(Runtime& rt, std::string_view text, NoticeFor who) {
  ClearProgress(rt);
  rt.Outcome().OnNotice(text, who);
}

void TerminalNote(const Runtime& rt, std::string_view line) {
  if (!ErrIsTerminal(rt)) return;
  ClearProgress(rt);
  std::string text = util::EscapeForTerminal(line, util::TerminalLayout::Cell) + "\n";
  std::fwrite(text.data(), 1, text.size(), rt.io.err);
  std::fflush(rt.io.err);
}

void ShowProgress(const Runtime& rt, std::string_view text) {
  if (rt.Quiet || !ErrIsTerminal(rt)) return;
  rt.Line->Show(rt.io.err, util::EscapeForTerminal(text, util::TerminalLayout::Cell), ErrWidth(rt),
                NoColour());
}

void ClearProgress(const Runtime& rt) { rt.Line->Clear(); }

std::string ElapsedText(std::chrono::nanoseconds d) {
  // Whole seconds, rounded down, and from an hour on the seconds are not shown: 3725 s gives 3725
  // / 3600 = 1 and 3725 / 60 % 60 = 2, so "1 h 02 m".
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Appended, not "lit" + string&&: GCC 12 warns a false -Wrestrict on that form at -O3.
  auto two = [](int64_t v) {
    std::string t = v < 10 ? "0" : "";
    t += std::to_string(v);
    return t;
  };
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " m " + two(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + two(s / 60 % 60) + " m";
}

void WatchSlowRequest(const Runtime& rt, std::string_view method, std::string_view path,
                      client::RequestOptions& opts) {
  // A Waiting callback the caller has already set is kept.
  if (opts.Waiting || rt.Quiet || !ErrIsTerminal(rt)) return;
  std::string what = std::string(method) + " " + std::string(path);
  // rt is held by reference and must outlive the callback; what is copied, since method and path
  // are views whose text may end sooner.
  opts.Waiting = [&rt, what](std::chrono::nanoseconds elapsed, int64_t attempt) {
    if (elapsed < std::chrono::seconds(2)) return;
    ShowProgress(rt, "waiting for " + what + " \u00b7 " + ElapsedText(elapsed) +
                         " \u00b7 attempt " + std::to_string(attempt));
  };
}

}  // namespace quoll::commands::shared
