// Runs commands inside this process for `quoll mcp` and `quoll batch`: the same
// parse, pre-run, action and rendering as the command line, with the call's
// output captured instead of written to the process's own streams.
#pragma once

#include <functional>
#include <string>

#include "cli/command.hpp"
#include "client/sharing.hpp"
#include "util/cancel.hpp"

namespace quoll::commands {
namespace shared {
struct Runtime;
}

namespace mcp {

struct CallOutcome {
  int exit_status = 0;  // what the command line would exit with
  std::string out;      // written to standard output (the envelope of a success)
  std::string err;      // written to standard error (a failure's envelope, a parser error)
};

struct CallOptions {
  // The argument that gives consent to a destructive command when nobody can be
  // asked ("\"confirm\": true"); empty: the command's --yes flag only.
  std::string consent_argument;
  // Called from the call's thread with each change a polling command reports
  // and each envelope a follow prints, as they happen; empty: not asked for.
  std::function<void(std::string_view what)> progress = {};
  // Once requested, the call ends early: its request in flight is abandoned and
  // a poll ends in its pause; it then prints nothing more. nullptr: only the
  // process's stop signals end it.
  util::Cancel* cancel = nullptr;
};

// Calls run side by side: each has its own tree, runtime and streams, and
// shares only the connection cache with the others.
class Executor {
 public:
  // globals: the global flags the runner was started with, given to every call
  // before its own words, so each call resolves its profile as the command line would.
  explicit Executor(cli::Args globals);

  // Safe to call from several threads at once.
  CallOutcome Run(const cli::Args& words, const CallOptions& opts);

 private:
  cli::Args globals_;
  // Every call's requests go through these connections, kept open between calls;
  // cookies stay each call's own, as each invocation's are.
  std::shared_ptr<client::ConnectionCache> connections_ = client::ConnectionCache::New();
};

// True on a thread that is running a call of an Executor: the runners refuse to
// start inside one (they would read the same input).
bool InsideCall();

// The global flags a runner passes on to its calls: where and how to connect,
// logging and dry runs. Output forms and --yes stay with each call.
cli::Args PassedGlobalFlags(const cli::Command& runner);

}  // namespace mcp
}  // namespace quoll::commands
