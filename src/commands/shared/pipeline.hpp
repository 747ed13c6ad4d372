// The API call pipeline: one request, one envelope, one exit status.
//
// Error model: a command reports each envelope to the run's outcome port
// (outcome.hpp), one per call, or one per round for a command that polls, the
// last being its outcome. Every function here that reports a failure envelope
// returns Error::Exit(status) for it, so the command returns that error
// unchanged and the run ends with the status; nothing else is reported for it.
// Where reporting always ends the command (EmitLocalError, the dry-run preview,
// PresentFailure) the return type is the error itself, so no caller needs a
// case for "reported, yet no error". An error that was not reported (no
// envelope yet) carries no exit status and RunTree reports it as a plain
// failure, status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "client/client.hpp"
#include "commands/shared/runtime.hpp"
#include "json/value.hpp"
#include "output/output.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace quoll::commands::shared {

using Query = client::Query;
using Body = std::optional<json::Value>;  // nullopt: no body; null Value: "null"

// How a call's outcome is printed. Envelope: the response's envelope, through
// the runtime's output switches. RawLog: a success prints the log text of its
// data (see WriteLogText) to the runtime's out stream, a write failure there is
// ignored (best effort on a closed pipe); a failure prints its envelope.
// RawLogStrict: as RawLog, but a failed write of the log text is returned
// ("write output failed: ...").
enum class Output { Envelope, RawLog, RawLogStrict };

// One API call, described. Owns its texts, so a Call can be built in one
// place and sent from another.
struct Call {
  std::string label;  // the command label (meta.command)
  std::string method;
  std::string path;
  Body body = std::nullopt;
  std::optional<Query> query = std::nullopt;
  client::RequestOptions options = {};
  Output output = Output::Envelope;
  // The answer is kept as it came even where the runtime conceals keys: the
  // caller tracks what it already gave by the platform's own text, and its
  // outcomes mask what leaves.
  bool MaskedOnLeaving = false;
};

// Sends the call on the runtime's client and prints its one envelope (or log
// text) on the runtime's streams.
[[nodiscard]] Status Send(Runtime& rt, const Call& call);
// The printing half of Send: decides a finished exchange, in either form, and
// prints its outcome as the call asks.
[[nodiscard]] Status PresentResult(Runtime& rt, const Call& call, client::Result& res);

// What one finished exchange says, read once, from the body text or from the
// decoded tree, by the same rules: success is `success` when it is a boolean,
// else an HTTP status below 400; the data is the `data` member, else the whole
// payload (a body that was the literal null has none); a failure's error block
// comes from `code`, `msg`, `msgEn` and `detail`.
struct Decision {
  bool success = false;
  bool hadData = false;  // the payload had a "data" member
  // The envelope's data: exactly one is set. rawData points into the result's
  // text and is valid while the result is.
  std::optional<json::Value> data;
  std::optional<json::RawValue> rawData;
  std::optional<output::ErrorInfo> error;  // set for a failure
};
// Moves the tree's data out of res.
Decision Decide(client::Result& res);
// The success rule of Decide alone, for a look that leaves the result intact.
bool Succeeded(const client::Result& res);
// The envelope of one finished exchange; the result's payload is moved out,
// and a raw envelope's data is valid while res is.
output::Envelope EnvelopeOf(const Runtime& rt, const Call& call, client::Result& res);
// The same from a decision already made on res.
output::Envelope EnvelopeOf(const Runtime& rt, const Call& call, const client::Result& res,
                            Decision&& d);

// The exchange of Send without the printing: the envelope, with its data as a
// tree. When the call ended before there was a response envelope (dry-run
// preview printed, CLIENT_CONFIG_ERROR or NETWORK_ERROR printed), the error is
// what Send would return. `hadData` tells whether the payload had a "data"
// member (without one the envelope's data is the payload).
struct Fetched {
  output::Envelope env;
  bool hadData = false;
};
[[nodiscard]] Result<Fetched> Fetch(Runtime& rt, const Call& call);
// The exchange of Send without the deciding and printing: the result, its body
// kept as text where Send would keep it, or where the call's options ask for it. The error is
// what Send would return.
[[nodiscard]] Result<client::Result> FetchResult(Runtime& rt, const Call& call);

// One call's exchange with the platform, written once for a single request and
// for every page of --all. Opening it answers a dry run (the call's preview,
// printed and returned as its exit error), builds the client with the call's log
// choice (RequestOptions::NoRequestLog; one that cannot be built is a
// CLIENT_CONFIG_ERROR, printed) and gives every request the run's cancellation;
// where no loop of the command and no front door guards the stop signals, the
// open exchange owns them. Each Send is one request, the call's or a page's body
// and query; its answer comes back with the runtime's keys masked
// (Runtime::ConcealKey), or as why none came. Send may run on several threads at
// once, as Client::Do may; End, on the command's thread, is the one writer of
// what a missed answer ends the call with.
class Exchange {
 public:
  // Why no answer came.
  struct Missed {
    enum class Why { Cancelled, PastDeadline, NoAnswer };
    Why why = Why::NoAnswer;
    Error cause;
  };
  using Answer = std::expected<client::Result, Missed>;
  // What a cancelled call says it was doing, and what to do about it.
  struct Interruption {
    std::string what;  // after "interrupted by SIGINT "
    std::string hint;
  };

  // The error is the printed dry-run preview or CLIENT_CONFIG_ERROR.
  [[nodiscard]] static Result<std::unique_ptr<Exchange>> Open(Runtime& rt, const Call& call,
                                                              client::RequestOptions opts);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // One request, with the call's options; `waiting` (may be empty) watches it.
  [[nodiscard]] Answer Send(
      const Body& body, const Query* query,
      const std::function<void(std::chrono::nanoseconds, int64_t)>& waiting = nullptr) const;
  // Send with a line for a request slower than two seconds at a terminal, the
  // status line cleared once it ends.
  [[nodiscard]] Answer SendWatched(const Body& body, const Query* query) const;
  // The end of a call whose answer did not come: NETWORK_ERROR, printed; the
  // deadline's error unprinted, for the caller that set it to end its own way; a
  // cancellation's INTERRUPTED envelope (on `known`, what the call had, else a
  // local meta), or, where a loop or a front door guards the cancellation, its
  // silent exit.
  [[nodiscard]] std::unexpected<Error> End(
      const Missed& missed, const Interruption& words,
      std::optional<output::Envelope> known = std::nullopt) const;

 private:
  Exchange(Runtime& rt, const Call& call, std::shared_ptr<client::Client> client,
           client::RequestOptions opts);
  Runtime& rt_;
  std::string label_, method_, path_;
  std::shared_ptr<client::Client> client_;
  client::RequestOptions opts_;
  bool conceal_;                                // the answer's keys are masked as it arrives
  std::unique_ptr<util::StopSignals> signals_;  // set while the exchange owns them
};

// The failures of a call that got no response envelope, printed; each returns
// its exit error. A client that cannot be built (no base URL, no key) is a
// CLIENT_CONFIG_ERROR, an exchange that got no answer a NETWORK_ERROR.
[[nodiscard]] std::unexpected<Error> ClientConfigFailure(Runtime& rt, std::string_view label,
                                                         const Error& cause);
[[nodiscard]] std::unexpected<Error> NetworkFailure(Runtime& rt, std::string_view label,
                                                    std::string_view cause);

// Where the log text sits in a response's data: the data itself when a string,
// else the first string among content, log, text and logs; nullptr when the data
// has another shape.
const json::Value* LogMember(const json::Value& data);
json::Value* LogMember(json::Value& data);
// LogMember on data kept as text.
std::optional<json::RawValue> RawLogMember(const json::RawValue& data);
// The log text of a response's data as raw output prints it: the log member's
// text, else the compact JSON of the data and a line feed; empty for none or null.
std::string LogText(const json::Value* data);

// --all: fetches page 1, then the pages its `total` implies, up to
// Concurrency at a time, and prints one envelope with the whole list.
// page(n) gives the body and query of page n; the call gives the rest.
struct PageCall {
  Body body;
  std::optional<Query> query;
};
[[nodiscard]] Status CallAPIAllPages(Runtime& rt, const Call& call,
                                     const std::function<PageCall(int64_t page)>& page,
                                     int64_t limit);
// A listing whose paging travels in the body under both spellings (POST), or
// in the query as pageNum and pageSize (GET): the page the body or query names,
// or with all every page from the first.
// With all and no --limit on cmd, the pages are large ones (paging::kDefaultPageSize).
[[nodiscard]] Status CallBodyList(Runtime& rt, std::string_view label, const cli::Command& cmd,
                                  std::string_view path, json::Object body, bool all,
                                  int64_t limit);
[[nodiscard]] Status CallQueryList(Runtime& rt, std::string_view label, const cli::Command& cmd,
                                   std::string_view path, Query query, bool all, int64_t limit);
// Adds --all to a paged command.
void AddAllFlag(cli::Command& cmd, bool* all);
// --all with --page is refused: an INVALID_ARGUMENT envelope, returned as its exit error.
[[nodiscard]] Status CheckAllFlag(Runtime& rt, std::string_view label, const cli::Command& cmd,
                                  bool all, int64_t page);

// Prints an envelope the way this invocation asked for: through the --jq
// filter, as a table, or in the envelope renderings (--human, --quiet, JSON).
// Every envelope of a call, success or failure, is printed here.
[[nodiscard]] Status Present(Runtime& rt, const output::Envelope& env);
// Present for an envelope read from `answer`, which the outcome port may keep
// (Outcomes::OnAnswer): the caller uses `answer` no more.
[[nodiscard]] Status Present(Runtime& rt, const output::Envelope& env, client::Result& answer);
// Present for a failed envelope: its exit error, or the write failure.
[[nodiscard]] Error PresentFailure(Runtime& rt, const output::Envelope& env);
// The platform's paths sit under base URL + "/api": a base URL that already
// ends in /api doubles it and every answer is a 404, so such a failure says so.
void AddBaseURLHint(const Runtime& rt, output::Envelope& env);
// Compiles --jq before anything is sent; a bad expression is an
// INVALID_ARGUMENT envelope (returned as its exit error).
[[nodiscard]] Status PrepareJq(Runtime& rt, std::string_view label, std::string_view expr);
// The columns --table shows for this command's rows.
void UseTableColumns(Runtime& rt, output::TableSpec spec);

[[nodiscard]] Status EmitLocalSuccess(Runtime& rt, std::string_view label, json::Value data);
// A failure found by the program itself, before or instead of an exchange.
// Written with designated initialisers, in the call, so each call site names its
// fields and the views outlive their use. label, code and message have no
// default: leaving one out is a missing-initialiser warning.
struct LocalError {
  std::string_view label;  // the command label (meta.command)
  output::ErrorCode code;
  std::string_view message;
  std::string_view hint = {};
  bool retryable = false;
  std::optional<json::Value> input = std::nullopt;  // the rejected input, e.g. {"page": 2}
};
// Prints the failure envelope; returns its exit error (or the write failure).
[[nodiscard]] std::unexpected<Error> EmitLocalError(Runtime& rt, LocalError e);
// The end of work a stop signal cut short: the failure envelope INTERRUPTED, on what
// was known (its data and meta) or on a local meta for label, then util::CancelExit:
// the shell's status for the signal (or the write failure).
[[nodiscard]] std::unexpected<Error> EndInterrupted(Runtime& rt,
                                                    std::optional<output::Envelope> known,
                                                    std::string_view label, int why,
                                                    std::string message, std::string hint);

struct APIError {
  std::string Code, Message, MessageEn, Detail;
  bool Retryable = false;
};
APIError extractAPIError(const json::Object* payload, int64_t status);
// Prints the call's preview; returns exit code 10 as an error (or the write failure).
[[nodiscard]] std::unexpected<Error> emitDryRun(Runtime& rt, const Call& call);

}  // namespace quoll::commands::shared
