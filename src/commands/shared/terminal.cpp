#include "commands/shared/terminal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/strings.hpp"

namespace quoll::commands::shared {

bool ErrIsTerminal(const Runtime& rt) {
  if (rt.io.err == nullptr || !rt.io.isTerminal(::fileno(rt.io.err))) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

void TerminalNote(const Runtime& rt, std::string_view line) {
  if (!ErrIsTerminal(rt)) return;
  std::string text = util::EscapeForTerminal(line, util::TerminalLayout::Cell) + "\n";
  std::fwrite(text.data(), 1, text.size(), rt.io.err);
  std::fflush(rt.io.err);
}

}  // namespace quoll::commands::shared
