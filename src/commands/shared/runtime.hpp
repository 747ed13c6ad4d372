// Per-invocation state: the resolved profile, output switches, and the seams
// (clock, keyring, prompt streams) every command reaches through the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/sharing.hpp"
#include "commands/shared/outcome.hpp"
#include "commands/shared/status_line.hpp"
#include "commands/shared/streams.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "output/output.hpp"
#include "output/table.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

// Only named here: a command unit includes the interfaces it uses itself.
namespace quoll::auth {
class Keyring;
Keyring& SystemKeyring();
}  // namespace quoll::auth
namespace quoll::cli {
class Command;
}  // namespace quoll::cli
namespace quoll::client {
class Client;
}  // namespace quoll::client
namespace quoll::output {
class JqFilter;
}  // namespace quoll::output

namespace quoll::commands::shared {

struct Runtime {
  std::unique_ptr<config::Manager> ConfigManager;
  std::string ProfileName;
  config::Profile Profile;
  std::chrono::nanoseconds Timeout{0};
  int64_t Retry = 3;
  int64_t Concurrency = 4;
  bool Human = false;
  bool Quiet = false;
  bool Debug = false;
  bool ForceYes = false;
  bool DryRun = false;
  // Output post-processing (--jq, --table); see present.cpp.
  std::shared_ptr<output::JqFilter> Jq;
  bool Table = false;
  output::TableSpec TableSpec;
  // The global flags as given, and what resolution made of them and of the
  // environment and the file (config list shows where each value comes from).
  config::Overrides Overrides;
  config::Resolved Resolved;
  // Time for everything the invocation waits on: polling loops, the client's
  // back-off and deadlines. Tests put a FakeClock here.
  util::Clock* clock = &util::RealClock();
  // Ends this invocation's requests and polling pauses early once requested; null
  // means the process's own, which SIGINT and SIGTERM request while a poll runs.
  // A long-lived process gives each call its own to cancel that call alone.
  util::Cancel* cancel = nullptr;
  // Where API keys are kept; tests put an in-memory keyring here.
  auth::Keyring* keyring = &auth::SystemKeyring();
  Streams io;
  // How a call that nobody can be asked gives consent to a destructive
  // operation; empty: the --yes flag. A tool call names its argument here.
  std::string ConsentArgument;
  // Every answer the platform gives has the keys of KeysToConceal masked as
  // soon as it arrives, before any command reads, matches or cuts its text: no
  // window, pattern or tail can then show a piece of a key.
  bool ConcealKey = false;
  // Strings of the platform's answers a key shorter than kRealKeyLength masked
  // whole (pages of --all are counted from their threads).
  mutable std::atomic<size_t> ShortKeyMasks{0};
  // Where the command's envelopes, text, plain failures, status changes and
  // log deltas go; null: printed on io, as the command line does. A front door
  // that runs the command in process puts its own here.
  Outcomes* outcomes = nullptr;
  // Every client the invocation builds shares these: its --all workers reuse one
  // another's connections, and cookies a server sets go back on all later requests.
  // A long-lived process may put one process-wide connection cache here.
  std::shared_ptr<client::ConnectionCache> Connections = client::ConnectionCache::New();
  std::shared_ptr<client::CookieJar> Cookies = client::CookieJar::New();
  // The progress line a person sees at a terminal (terminal.hpp draws it).
  std::shared_ptr<StatusLine> Line = std::make_shared<StatusLine>();

  Outcomes& Outcome() {
    if (outcomes != nullptr) return *outcomes;
    printed.SetStreams(&io);
    return printed;
  }
  util::Cancel& Cancellation() const { return cancel != nullptr ? *cancel : util::ProcessStop(); }
  // The runtime's keys are masked in every line the logger writes.
  void SetLogger(std::unique_ptr<log::Logger> l);
  log::Logger* Logger() const { return logger.get(); }
  [[nodiscard]] Result<std::shared_ptr<client::Client>> EnsureAPIClient();
  // A client for another logger than the runtime's own is built fresh and not cached.
  [[nodiscard]] Result<std::shared_ptr<client::Client>> ensureAPIClientWithLogger(log::Logger* l);

  // The API key the runtime's clients were built with (the profile's, else the
  // keyring's); empty before the first client.
  const std::string& KeyInUse() const { return keyInUse; }
  // The profile's key and the one in use, once each, the empty one left out.
  std::vector<std::string> KeysToConceal() const;

  // The clients' retry diagnostics: lines on the error stream, the runtime's
  // keys masked in them.
  std::function<void(std::string_view line)> Diagnostics() const;

 private:
  PrintedOutcomes printed;
  std::unique_ptr<log::Logger> logger;
  std::shared_ptr<client::Client> apiClient;
  std::string keyInUse;
  bool defaultURLNoticed = false;
};

// The runtime of the run cmd belongs to: the pre-run attaches it to the root of
// the run's tree, so each run (and each thread running one) has its own.
void AttachRuntime(cli::Command& cmd, std::shared_ptr<Runtime> rt);
[[nodiscard]] Result<Runtime*> RuntimeOf(cli::Command& cmd);

[[nodiscard]] Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// The API key a call with this profile sends: the profile's own, else the one
// the keyring holds for it (a keyring that cannot be read holds none); empty
// when there is neither.
std::string KeyOf(const std::string& name, const config::Profile& profile, auth::Keyring& keyring);

}  // namespace quoll::commands::shared
