// What a person at a terminal is shown beside the envelope: notices and
// progress that scripts never see.
#pragma once

#include <string_view>

#include "commands/shared/runtime.hpp"

namespace quoll::commands::shared {

// The run's error stream is a terminal a person reads (not TERM=dumb).
bool ErrIsTerminal(const Runtime& rt);
// One line on the run's error stream, at a terminal only; the text is escaped
// for the terminal.
void TerminalNote(const Runtime& rt, std::string_view line);

}  // namespace quoll::commands::shared
