// Where one run reads and writes: the streams of the command line, or those a
// front door gives a call it runs in process.
#pragma once

#include <cstdio>

#include "output/output.hpp"

namespace quoll::commands::shared {

bool IsTerminal(int fd);

// Where a command asks, hears and answers: the confirmation prompt and the
// envelopes of success are written to out, failure envelopes and notices to err,
// the prompt's answer read from in. Tests put pipes or temporary files here and
// say whether in counts as a terminal; every terminal test of a run (prompt,
// --table width and colour, status lines) asks isTerminal.
struct Streams {
  int in = 0;  // standard input
  std::FILE* out = stdout;
  bool (*isTerminal)(int fd) = &IsTerminal;
  std::FILE* err = stderr;

  output::Streams envelope() const {
    return {.out = out, .err = err, .outTerminal = OutIsTerminal(), .errTerminal = ErrIsTerminal()};
  }
  bool OutIsTerminal() const { return out != nullptr && isTerminal(::fileno(out)); }
  bool ErrIsTerminal() const { return err != nullptr && isTerminal(::fileno(err)); }
};

}  // namespace quoll::commands::shared
