// Per-invocation state (Runtime), the API call pipeline and the input helpers
// every command uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/store.hpp"
#include "cli/command.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "json/value.hpp"
#include "log/logger.hpp"
#include "output/output.hpp"
#include "output/jq.hpp"
#include "output/table.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::commands::shared {

bool IsTerminal(int fd);

// Where a command asks and hears: the confirmation prompt is written to out and
// its answer read from in. Tests put pipes here and say whether in counts as a
// terminal.
struct Streams {
  int in = 0;  // standard input
  std::FILE* out = stdout;
  bool (*isTerminal)(int fd) = &IsTerminal;
};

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
  // What the pre-run resolved the profile from (config list shows the sources).
  config::Overrides Overrides;
  std::string ProfileSource;  // "flag", "env QUOLL_PROFILE" or "file (current)"
  // Time for everything the invocation waits on: polling loops, the client's
  // back-off and deadlines. Tests put a FakeClock here.
  util::Clock* clock = &util::RealClock();
  // Where API keys are kept; tests put an in-memory keyring here.
  auth::Keyring* keyring = &auth::SystemKeyring();
  Streams io;

  void SetLogger(std::unique_ptr<log::Logger> l) { logger = std::move(l); }
  log::Logger* Logger() const { return logger.get(); }
  Result<std::shared_ptr<client::Client>> EnsureAPIClient();
  // A client for another logger than the runtime's own is built fresh and not cached.
  Result<std::shared_ptr<client::Client>> ensureAPIClientWithLogger(log::Logger* l);
  // A client of its own (not cached) for a parallel worker, with the same
  // settings, key and logger as EnsureAPIClient's.
  Result<std::shared_ptr<client::Client>> NewAPIClient();

 private:
  std::unique_ptr<log::Logger> logger;
  std::shared_ptr<client::Client> apiClient;
  std::string apiKeyUsed;  // the key the cached client was built with
};

void SetRuntime(std::unique_ptr<Runtime> rt);
Result<Runtime*> GetRuntime();

Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

using Query = client::Query;
using Body = std::optional<json::Value>;  // nullopt: no body; null Value: "null"

Status CallAPI(std::string_view label, std::string_view method, std::string_view path,
               const Body& body, const Query* query);
Status CallAPIAbsolute(std::string_view label, std::string_view method, std::string_view path,
                       const Body& body, const Query* query);
Status CallAPIWithNoRequestLog(std::string_view label, std::string_view method,
                               std::string_view path, const Body& body, const Query* query,
                               bool noRequestLog);
Status CallAPIWithOptions(std::string_view label, std::string_view method, std::string_view path,
                          const Body& body, const Query* query, client::RequestOptions opts);
Status CallAPIRawOutput(std::string_view label, std::string_view method, std::string_view path,
                        const Body& body, const Query* query, client::RequestOptions opts,
                        std::FILE* w, bool noRequestLog);
// As CallAPIRawOutput, but a failed write of the log text is returned
// ("write output failed: ...").
Status CallAPIRawOutputStrict(std::string_view label, std::string_view method,
                              std::string_view path, const Body& body, const Query* query,
                              client::RequestOptions opts, std::FILE* w, bool noRequestLog);

// The envelope of one finished exchange (success decided, data chosen, error
// described); the result's payload is moved out.
output::Envelope EnvelopeFromResult(std::string_view label, const Runtime& rt,
                                    std::string_view path, std::string_view method,
                                    client::Result& res);

// --all: fetches page 1, then the pages its `total` implies, up to
// Concurrency at a time, and prints one envelope with the whole list.
// page(n) gives the body and query of page n.
struct PageCall {
  Body body;
  std::optional<Query> query;
};
Status CallAPIAllPages(std::string_view label, std::string_view method, std::string_view path,
                       const std::function<PageCall(int64_t page)>& page, int64_t limit,
                       client::RequestOptions opts = {});
// Adds --all to a paged command.
void AddAllFlag(cli::Command& cmd, bool* all);
// --all with --page is refused (INVALID_ARGUMENT); true: go on.
Result<bool> CheckAllFlag(std::string_view label, const cli::Command& cmd, bool all, int64_t page);

// Prints an envelope the way this invocation asked for: through the --jq
// filter, as a table, or in the envelope renderings (--human, --quiet, JSON).
Status Present(Runtime& rt, const output::Envelope& env);
// Compiles --jq before anything is sent; a bad expression is an
// INVALID_ARGUMENT envelope (returned as its exit error).
Status PrepareJq(Runtime& rt, std::string_view label, std::string_view expr);
// The columns --table shows for this command's rows.
void UseTableColumns(output::TableSpec spec);
// The exchange of CallAPIWithOptions without the printing. When the call ended
// before there was a response envelope (runtime missing, dry-run preview printed,
// CLIENT_CONFIG_ERROR or NETWORK_ERROR printed), `env` is empty and `ended`
// holds what CallAPIWithOptions would return. `hadData` tells whether the
// payload had a "data" member (without one the envelope's data is the payload).
struct Fetched {
  std::optional<output::Envelope> env;
  Status ended;
  bool hadData = false;
};
Fetched FetchAPIEnvelope(std::string_view label, std::string_view method, std::string_view path,
                         const Body& body, const Query* query, client::RequestOptions opts);
// Print with the runtime's output switches.
Status PrintEnvelope(const output::Envelope& env);

Status EmitLocalSuccess(std::string_view label, json::Value data);
Status EmitLocalError(std::string_view label, std::string_view code, std::string_view message,
                      std::string_view hint);
Status EmitLocalErrorEx(std::string_view label, std::string_view code, std::string_view message,
                        std::string_view hint, bool retryable, std::optional<json::Value> input);

struct APIError {
  std::string Code, Message, MessageEn, Detail;
  bool Retryable = false;
};
APIError extractAPIError(const json::Object* payload, int64_t status);
std::string extractRawLogContent(const json::Value* data);
Status emitDryRun(std::string_view label, std::string_view method, std::string_view path,
                  const Body& body, const Query* query, const Runtime& rt);

// --data / --file
struct RawBodyFlags {
  std::string Data;
  std::string File;
};
void AddRawBodyFlags(cli::Command& cmd, RawBodyFlags& f);
// nullopt: no body (blank flags, or the literal null).
Result<std::optional<json::Object>> ParseRawBody(std::string_view data, std::string_view file);

// ParseRawBody for a command's --data/--file; a bad body is reported as an
// INVALID_ARGUMENT envelope with the command's hint, and what printing it returned
// is the error, ready to be returned by the command.
Result<std::optional<json::Object>> ReadRawBody(std::string_view label, const RawBodyFlags& f,
                                                std::string_view hint);

// Writes the paging values under both spellings (pageNum/page_num,
// pageSize/page_size), replacing whatever the body held there.
void SetPagingKeys(json::Object& body, int64_t page, int64_t limit);

// true: go on; false: declined (the "skipped" envelope was printed); error: return it.
// Asks on the runtime's streams.
Result<bool> ConfirmDangerous(std::string_view prompt, std::string_view label);

// Percent-encodes an id as one path segment (letters, digits and -_.~$&+:=@ stay).
std::string EscapePathSegment(std::string_view id);

}  // namespace quoll::commands::shared
