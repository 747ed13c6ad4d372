// Runs the command tree: once for the command line, and call after call in
// one process for the front doors that serve many commands (mcp, batch). A
// call's outcome comes back as the values the command reported to its outcome
// port (shared/outcome.hpp), never as text to be read back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "client/sharing.hpp"
#include "commands/shared/outcome.hpp"
#include "commands/shared/streams.hpp"
#include "config/config.hpp"
#include "json/value.hpp"
#include "output/error_code.hpp"
#include "output/output.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace quoll::commands {
namespace shared {
struct Runtime;
}

// How one run of the tree meets the world. The command line takes the
// defaults; a front door runs each call on a tree of its own with the call's
// streams and outcome port, and once the pre-run has made the call's runtime,
// prepare adjusts it (consent, cancellation, shared connections) before the
// action starts. Runs on several threads at once stay apart.
struct CallSetup {
  shared::Streams io;
  shared::Outcomes* outcomes = nullptr;  // null: printed on io
  // Where the tree's help, usage, version and completion texts go; empty:
  // written on io.out.
  cli::TextOut texts;
  std::function<void(shared::Runtime&)> prepare;
};

// Builds a fresh command tree for one run.
using TreeFactory = std::function<std::unique_ptr<cli::Command>(CallSetup)>;

// The kind of the pre-run's own failures (configuration that cannot be read,
// a setting that cannot be used, a log file that cannot be opened): plain
// failures filed under CLIENT_CONFIG_ERROR.
inline constexpr std::string_view kSettingsFailure = "settings_failure";

// Parses and runs args on root. An error that has not been reported yet (a
// parser's finding, a pre-run failure) goes to outcomes as a plain failure and
// comes back as its exit error: status 2 for a stray positional word, else 1.
// A reader that went away (util::kClosedPipe) is returned as it is.
[[nodiscard]] Status RunTree(cli::Command& root, const cli::Args& args, const CallSetup& setup,
                             shared::Outcomes& outcomes);

namespace runner {

// What one call came to.
struct CallResult {
  int exit_status = 0;  // what the command line would exit with
  // The last envelope the command reported (a follow reports one per round),
  // holding its data as a tree.
  std::optional<output::Envelope> envelope;
  // Text reported instead of an envelope: a raw log, --jq lines, a table, help.
  std::string text;
  // A failure without an envelope.
  struct Plain {
    output::ErrorCode code;
    std::string message;
  };
  std::optional<Plain> plain;
  // What the call said beside its outcome, in order (each without "notice: ").
  std::vector<std::string> notices;
};

struct CallOptions {
  // The argument that gives consent to a destructive command when nobody can be
  // asked ("\"confirm\": true"); empty: the command's --yes flag only.
  std::string consent_argument;
  // Called from the call's thread with each status change a poll sees (one
  // line, without its line feed); empty: not asked for.
  std::function<void(std::string_view line)> on_status = {};
  // Called from the call's thread with the log text each round of a follow
  // adds; empty: not asked for (and not computed).
  std::function<void(std::string text)> on_log_delta = {};
  // The API key the call works with never leaves it: what the call reports
  // (envelopes, text, failures, status lines, log deltas) has the key masked
  // as `config list` masks it, also where a platform echoed the key back; the
  // envelope's structure and quoll's own codes and labels stay (the rule is
  // beside shared::ConcealKeys).
  bool conceal_key = false;
  // Once requested, the call ends early: its request in flight is abandoned and
  // a poll ends in its pause; it then reports nothing more. nullptr: only the
  // process's stop signals end it.
  util::Cancel* cancel = nullptr;
  // A follow for new text only answers with all the new text its rounds
  // found, not the last round's alone: its envelope's log member becomes the
  // first this-many bytes of that text, cut as a log window is, and its
  // meta.window says where the rest starts. 0: the last round's envelope.
  uint64_t gather_log = 0;
};

// Calls run side by side: each has its own tree, runtime and outcomes, and
// shares only the connection cache with the others.
class Runner {
 public:
  // globals: the global flags the runner was started with, given to every call
  // before its own words, so each call resolves its settings as the command
  // line would. err: where a call's notices, retry diagnostics and request log
  // go.
  Runner(cli::Args globals, TreeFactory tree, std::FILE* err = stderr);

  // Safe to call from several threads at once.
  CallResult Run(const cli::Args& words, const CallOptions& opts);

 private:
  cli::Args globals_;
  TreeFactory tree_;
  std::FILE* err_;
  // Every call's requests go through these connections, kept open between calls;
  // cookies stay each call's own, as each invocation's are.
  std::shared_ptr<client::ConnectionCache> connections_ = client::ConnectionCache::New();
};

// True on a thread that is running a call of a Runner: the front doors refuse
// to start inside one (they would read the same input).
bool InsideCall();

// The settings as a call's pre-run resolves them now, from the global flags
// given to the runner, the environment, the file and the defaults: what the
// front door itself reads of them (how many calls at once, the profile a
// refusal names) is what its calls would use.
[[nodiscard]] Result<config::Resolved> ResolveSettings(const cli::Command& runner);

// The platform a call would reach now and the key it would send there, as its
// pre-run and its client resolve them.
struct Platform {
  std::string profile;
  std::string base_url;
  std::string api_key;
};
[[nodiscard]] Result<Platform> ResolvePlatform(const cli::Command& runner);

// The global flags a runner passes on to its calls: where and how to connect,
// logging and dry runs. Output forms and --yes stay with each call.
cli::Args PassedGlobalFlags(const cli::Command& runner);

}  // namespace runner
}  // namespace quoll::commands
