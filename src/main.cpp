// Entry point: runs the command tree and turns its outcome into the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/root.hpp"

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
  std::fflush(stdout);
  if (st) return 0;
  if (auto code = st.error().exit_code()) return *code;
  std::fprintf(stderr, "%s\n", st.error().text().c_str());
  return 1;
}
