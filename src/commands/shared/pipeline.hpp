// The API call pipeline: one request, one envelope, one exit status.
//
// Error model: a command prints exactly one envelope. Every function here that
// prints a failure envelope returns Error::Exit(status) for it, so the command
// returns that error unchanged and main exits with the status; nothing else is
// printed for it. Where printing always ends the command (EmitLocalError, the
// dry-run preview, PresentFailure) the return type is the error itself, so no
// caller needs a case for "printed, yet no error". An error that was not
// printed (no envelope yet) carries no exit status and main prints it as a
// plain line, status 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "client/client.hpp"
#include "commands/shared/runtime.hpp"
#include "json/raw.hpp"
#include "json/value.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace quoll::commands::shared {

using Query = client::Query;
using Body = std::optional<json::Value>;  // nullopt: no body; null Value: "null"

[[nodiscard]] Status CallAPI(std::string_view label, std::string_view method, std::string_view path,
                             const Body& body, const Query* query);
[[nodiscard]] Status CallAPIAbsolute(std::string_view label, std::string_view method,
                                     std::string_view path, const Body& body, const Query* query);
[[nodiscard]] Status CallAPIWithNoRequestLog(std::string_view label, std::string_view method,
                                             std::string_view path, const Body& body,
                                             const Query* query, bool noRequestLog);
[[nodiscard]] Status CallAPIWithOptions(std::string_view label, std::string_view method,
                                        std::string_view path, const Body& body, const Query* query,
                                        client::RequestOptions opts);
[[nodiscard]] Status CallAPIRawOutput(std::string_view label, std::string_view method,
                                      std::string_view path, const Body& body, const Query* query,
                                      client::RequestOptions opts, std::FILE* w, bool noRequestLog);
// As CallAPIRawOutput, but a failed write of the log text is returned
// ("write output failed: ...").
[[nodiscard]] Status CallAPIRawOutputStrict(std::string_view label, std::string_view method,
                                            std::string_view path, const Body& body,
                                            const Query* query, client::RequestOptions opts,
                                            std::FILE* w, bool noRequestLog);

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
[[nodiscard]] Status CallAPIAllPages(std::string_view label, std::string_view method,
                                     std::string_view path,
                                     const std::function<PageCall(int64_t page)>& page,
                                     int64_t limit, client::RequestOptions opts = {});
// A listing whose paging travels in the body under both spellings (POST), or
// in the query as pageNum and pageSize (GET): the page the body or query names,
// or with all every page from the first.
// With all and no --limit on cmd, the pages are large ones (paging::kDefaultPageSize).
[[nodiscard]] Status CallBodyList(std::string_view label, const cli::Command& cmd,
                                  std::string_view path, json::Object body, bool all,
                                  int64_t limit);
[[nodiscard]] Status CallQueryList(std::string_view label, const cli::Command& cmd,
                                   std::string_view path, Query query, bool all, int64_t limit);
// Adds --all to a paged command.
void AddAllFlag(cli::Command& cmd, bool* all);
// --all with --page is refused: an INVALID_ARGUMENT envelope, returned as its exit error.
[[nodiscard]] Status CheckAllFlag(std::string_view label, const cli::Command& cmd, bool all,
                                  int64_t page);

// Prints an envelope the way this invocation asked for: through the --jq
// filter, as a table, or in the envelope renderings (--human, --quiet, JSON).
[[nodiscard]] Status Present(Runtime& rt, const output::Envelope& env);
// Present for a failed envelope: its exit error, or the write failure.
[[nodiscard]] Error PresentFailure(Runtime& rt, const output::Envelope& env);
// The platform's paths sit under base URL + "/api": a base URL that already
// ends in /api doubles it and every answer is a 404, so such a failure says so.
void AddBaseURLHint(const Runtime& rt, output::Envelope& env);
// Compiles --jq before anything is sent; a bad expression is an
// INVALID_ARGUMENT envelope (returned as its exit error).
[[nodiscard]] Status PrepareJq(Runtime& rt, std::string_view label, std::string_view expr);
// The columns --table shows for this command's rows.
void UseTableColumns(output::TableSpec spec);
// The exchange of CallAPIWithOptions without the printing. When the call ended
// before there was a response envelope (runtime missing, dry-run preview printed,
// CLIENT_CONFIG_ERROR or NETWORK_ERROR printed), the error is what
// CallAPIWithOptions would return. `hadData` tells whether the payload had a
// "data" member (without one the envelope's data is the payload).
struct Fetched {
  output::Envelope env;
  bool hadData = false;
};
[[nodiscard]] Result<Fetched> FetchAPIEnvelope(std::string_view label, std::string_view method,
                                               std::string_view path, const Body& body,
                                               const Query* query, client::RequestOptions opts);
// The exchange of CallAPIWithOptions without the printing, the body kept as text
// where the output allows it (res.Raw set), else decoded. When the call ended
// before there was a response envelope, the error is what CallAPIWithOptions
// would return.
[[nodiscard]] Result<client::Result> FetchAPIResult(std::string_view label, std::string_view method,
                                                    std::string_view path, const Body& body,
                                                    const Query* query,
                                                    client::RequestOptions opts);
// The envelope of a result of FetchAPIResult, in either form; the payload is moved
// out, and a raw envelope's data points into res.RawBody.
Fetched EnvelopeOf(const Runtime& rt, std::string_view label, std::string_view method,
                   std::string_view path, client::Result& res);
// Where raw output reads the log text in a response's data: the data itself when a
// string, else the first string among content, log, text and logs.
std::optional<json::RawValue> RawLogMember(const json::RawValue& data);
// Print with the runtime's output switches.
[[nodiscard]] Status PrintEnvelope(const output::Envelope& env);

[[nodiscard]] Status EmitLocalSuccess(std::string_view label, json::Value data);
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
[[nodiscard]] std::unexpected<Error> EmitLocalError(LocalError e);

struct APIError {
  std::string Code, Message, MessageEn, Detail;
  bool Retryable = false;
};
APIError extractAPIError(const json::Object* payload, int64_t status);
std::string extractRawLogContent(const json::Value* data);
// Prints the preview; returns exit code 10 as an error (or the write failure).
[[nodiscard]] std::unexpected<Error> emitDryRun(std::string_view label, std::string_view method,
                                                std::string_view path, const Body& body,
                                                const Query* query, const Runtime& rt);

}  // namespace quoll::commands::shared
