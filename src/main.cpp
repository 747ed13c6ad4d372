// Entry point: runs the command tree and turns its outcome into the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/root.hpp"
#include "util/strings.hpp"

#ifndef QUOLL_VERSION
#define QUOLL_VERSION "dev"
#endif
#ifndef QUOLL_COMMIT
#define QUOLL_COMMIT "none"
#endif
#ifndef QUOLL_DATE
#define QUOLL_DATE "unknown"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = quoll::commands::Execute(QUOLL_VERSION, QUOLL_COMMIT, QUOLL_DATE, args);
  int code = 0;
  if (!st) {
    if (auto exit = st.error().exit_code()) {
      code = *exit;
    } else {
      // The text can carry bytes of a file or a server answer: keep them inert.
      std::string line = quoll::util::EscapeForTerminal(st.error().text());
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
      code = 1;
    }
  }
  // Everything that needs closing was closed by the end-of-run actions; exiting
  // without static destructors keeps the end of a run as cheap as its start.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
