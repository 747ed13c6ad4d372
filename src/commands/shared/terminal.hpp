// What a person at a terminal is shown beside the envelope: notices and
// progress that scripts never see.
#pragma once

#include <chrono>
#include <string_view>

#include "client/client.hpp"
#include "commands/shared/runtime.hpp"

namespace quoll::commands::shared {

// The run's error stream is a terminal a person reads (not TERM=dumb).
bool ErrIsTerminal(const Streams& io);
bool ErrIsTerminal(const Runtime& rt);
// One line on the run's error stream, at a terminal only; the text is escaped
// for the terminal. The status line goes first.
void TerminalNote(const Runtime& rt, std::string_view line);
// A notice to the run's outcome port (text without "notice: "), after the
// status line is erased.
void Notice(Runtime& rt, std::string_view text, NoticeFor who = NoticeFor::Everyone);

// Progress on the run's status line, at a terminal only (and not with --quiet):
// text is escaped and cut to the terminal's width. Colour follows NO_COLOR.
void ShowProgress(const Runtime& rt, std::string_view text);
// Erases the status line; every other write to a terminal comes after it.
void ClearProgress(const Runtime& rt);

// "12 s", "3 m 05 s", "2 h 01 m".
std::string ElapsedText(std::chrono::nanoseconds d);

// A call's request options with, at a terminal, a line for a request slower than
// two seconds: its elapsed time and attempt number.
void WatchSlowRequest(const Runtime& rt, std::string_view method, std::string_view path,
                      client::RequestOptions& opts);

}  // namespace quoll::commands::shared
