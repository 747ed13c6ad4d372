// Entry point: runs the command tree and turns its outcome into the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/root.hpp"
#include "util/cancel.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

// Version, commit and date, written by the build (cmake/build_info.cmake).
#if __has_include("build_info.h")
#include "build_info.h"
#endif

#ifndef QUOLL_VERSION
#define QUOLL_VERSION "dev"
#endif
#ifndef QUOLL_COMMIT
#define QUOLL_COMMIT "none"
#endif
#ifndef QUOLL_DATE
#define QUOLL_DATE "unknown"
#endif

namespace {

// A standard descriptor that was closed at start is taken by /dev/null before
// anything else is opened, so no config file, log file or socket can ever end
// up as standard output. Opened read-only: output meant for a descriptor that
// was closed then fails (EBADF) and counts as not written.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDONLY);
    if (got != fd) std::_Exit(1);  // nothing can be reported without descriptors
  }
}

// True when everything written to the stream reached its descriptor.
bool FullyWritten(std::FILE* f) { return std::fflush(f) == 0 && std::ferror(f) == 0; }

}  // namespace

int main(int argc, char** argv) {
  ReserveStandardDescriptors();
  // A closed pipe is a write error (EPIPE) reported through the exit status,
  // not a signal that ends the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = quoll::commands::Execute(QUOLL_VERSION, QUOLL_COMMIT, QUOLL_DATE, args);
  int code = 0;
  if (!st) {
    if (auto exit = st.error().exit_code()) {
      code = *exit;
    } else if (st.error().Is(quoll::util::kClosedPipe)) {
      // The reader went away (`| head`): nobody is left to read a message,
      // and the shell has already seen what it wanted. The status still says
      // the output was cut.
      code = 1;
    } else {
      // The text can carry bytes of a file or a server answer: keep them inert.
      std::string line = quoll::util::EscapeForTerminal(st.error().text());
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
      code = 1;
    }
  }
  // A stop signal that came while a request was guarded but after its answer
  // (or between guards of one command) still ends the run as that signal would.
  if (int why = quoll::util::ProcessStop().Reason(); why != 0 && code < 128) code = 128 + why;
  // An envelope, help text, version document, completion script or log text
  // that could not be written whole (closed pipe, full disk, closed descriptor)
  // is no success, even though the command itself went well.
  // Both streams are checked (and flushed), whatever the first one says.
  const bool out_written = FullyWritten(stdout);
  const bool err_written = FullyWritten(stderr);
  const bool written = out_written && err_written;
  if (!written && (code == 0 || code == 10)) code = 1;
  // Everything that needs closing was closed by the end-of-run actions; exiting
  // without static destructors keeps the end of a run as cheap as its start.
  std::_Exit(code);
}
