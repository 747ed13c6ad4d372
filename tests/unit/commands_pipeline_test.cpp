// Envelopes printed by the call pipeline land in the runtime's streams, with the
// exit status returned as the error; run in-process, without a server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "client/client.hpp"
#include "client_test_server.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
#include "output/error_code.hpp"
#include "test_support.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"

namespace quoll::commands {
namespace {

using output::ErrorCode;

// The pipeline is run with captured output streams, and the tests compare the text on each stream
// and the returned status. They enter it in three ways: with a local error, with a dry run that
// only previews its request, and with a ready-made client answer. Each check makes new streams,
// gets a runtime from Fresh, sets the output switches, calls the pipeline and then takes the
// captured text. Fresh replaces the runtime kept in the fixture, so a reference from an earlier
// call is dead after the next one.
class PipelineStreamsTest : public ::testing::Test {
 protected:
  // A fresh runtime whose output goes to `streams`.
  shared::Runtime& Fresh(quoll::testing::CapturedStreams& streams) {
    runtime = std::make_unique<shared::Runtime>();
    runtime->ProfileName = "prod";
    // Plain stream pointers are stored, so the runtime must not print once the captured streams
    // are gone.
    runtime->io.out = streams.out;
    runtime->io.err = streams.err;
    return *runtime;
  }

  std::unique_ptr<shared::Runtime> runtime;
};

// An empty result means an error that carries no status of its own, which is kept apart from
// success (0) and from a set status.
std::optional<int> ExitOf(const Status& st) {
  if (st) return 0;
  return st.error().exit_code();
}

TEST_F(PipelineStreamsTest, LocalErrorsArePrintedToTheRuntimesErrorStream) {
  struct Case {
    std::string name;
    // The human row switches quiet on too and still expects the human form, so human wins. Quiet
    // alone prints the bare error object without the envelope around it.
    bool human, quiet, table;
    // A member a row leaves out, such as the hint, must leave no line in the output. The JSON
    // forms print retryable even when it is false.
    shared::LocalError error;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {"json",
       false,
       false,
       false,
       {.label = "quoll task list",
        .code = ErrorCode::InvalidArgument,
        .message = "--all cannot be combined with --page",
        .hint = "drop --page",
        .input = json::Value(json::Object{{"page", 2}})},
       2,
       R"({
  "success": false,
  "data": null,
  "meta": {
    "command": "quoll task list",
    "profile": "prod"
  },
  "error": {
    "code": "INVALID_ARGUMENT",
    "message": "--all cannot be combined with --page",
    "hint": "drop --page",
    "retryable": false,
    "input": {
      "page": 2
    }
  }
}
)"},
      {"human",
       true,
       true,
       false,
       {.label = "quoll task info",
        .code = ErrorCode::NetworkError,
        .message = "connection refused",
        .hint = "check the network",
        .retryable = true},
       1,
       "FAILED\ncode: NETWORK_ERROR\nmessage: connection refused\nhint: check the network\n"},
      {"quiet",
       false,
       true,
       false,
       {.label = "quoll task delete", .code = ErrorCode::NonInteractive, .message = "no terminal"},
       2,
       R"({
  "code": "NON_INTERACTIVE",
  "message": "no terminal",
  "retryable": false
}
)"},
      // --table shows a failure in the human form.
      {"table",
       false,
       false,
       true,
       {.label = "quoll config set", .code = ErrorCode::ConfigSaveFailed, .message = "disk full"},
       1,
       "FAILED\ncode: CONFIG_SAVE_FAILED\nmessage: disk full\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quoll::testing::CapturedStreams streams;
    shared::Runtime& rt = Fresh(streams);
    rt.Human = c.human;
    rt.Quiet = c.quiet;
    rt.Table = c.table;
    Status st = shared::EmitLocalError(rt, c.error);
    auto [out, err] = streams.Take();
    EXPECT_EQ(ExitOf(st), c.exit);
    // Errors stay off standard output in every form, so a caller that reads results from there
    // gets nothing.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(PipelineStreamsTest, DryRunPreviewGoesToTheRuntimesOutputWithStatus10) {
  quoll::testing::CapturedStreams streams;
  shared::Runtime& rt = Fresh(streams);
  rt.DryRun = true;
  shared::Query q{{"imageId", "i-1"}};
  Status st = shared::Send(rt, {.label = "quoll task image versions",
                                .method = "get",
                                .path = "/image/versions",
                                .query = q});
  auto [out, err] = streams.Take();
  // The preview is printed to standard output like a success, but the status comes back as an
  // error with 10, so a caller can tell that nothing was sent.
  EXPECT_EQ(ExitOf(st), 10);
  EXPECT_EQ(err, "");
  auto env = json::Decode(out);
  ASSERT_TRUE(env.has_value()) << out;
  // Decoding and encoding again drops the indentation, so the check depends on the content and not
  // on the layout.
  EXPECT_EQ(json::Encode(*env->find("data")),
            R"({"action":"quoll task image versions","body":null,"dry_run":true,)"
            R"("endpoint":"/image/versions","method":"GET","query":{"imageId":"i-1"}})");
}

TEST_F(PipelineStreamsTest, AnEnvelopeThatCannotBeWrittenIsAPlainErrorNotItsStatus) {
  // Read-only streams: every write fails. The failure is returned as such (main
  // prints it, status 1); the envelope's own status 2 or the dry run's 10 must
  // not hide it.
  std::FILE* closed = std::fopen("/dev/null", "r");
  ASSERT_NE(closed, nullptr);
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "local error");
    // Both streams are the unwritable one, because the dry run prints to out and the local error
    // to err.
    shared::Runtime rt;
    rt.io.out = closed;
    rt.io.err = closed;
    rt.DryRun = dryRun;
    Status st =
        dryRun
            ? shared::Send(rt, {.label = "quoll x", .method = "GET", .path = "/x"})
            : Status(shared::EmitLocalError(
                  rt, {.label = "quoll x", .code = ErrorCode::InvalidArgument, .message = "bad"}));
    ASSERT_FALSE(st.has_value());
    // No status at all is expected, where a printed envelope would have given 10 or 2.
    EXPECT_EQ(st.error().exit_code(), std::nullopt);
    // A result of 0 from rfind with start 0 means the text begins with this prefix. The rest of
    // the message is left open.
    EXPECT_EQ(st.error().text().rfind("write output failed", 0), 0u) << st.error().text();
  }
  std::fclose(closed);
}

// One answer as the client hands it over: kept as text (the body indexed, as
// for output that passes the data through) or decoded into a tree.
client::Result Answer(int status, const std::string& body, bool asText) {
  client::Result res;
  res.Meta.Status = status;
  res.RawBody = body;
  json::RawIndex index;
  // An empty body becomes an empty object whichever form was asked for, so both runs of that row
  // take the same path.
  if (body.empty()) {
    res.Payload.emplace();
  } else if (asText) {
    // The index is built from the copy inside the result, so it belongs to the text that is handed
    // over with it.
    EXPECT_TRUE(json::IndexRaw(res.RawBody, index)) << body;
    res.Raw = std::move(index);
  } else {
    auto v = json::Decode(body);
    EXPECT_TRUE(v.has_value()) << body;
    // Valid JSON that is no object, such as the null body below, leaves the payload unset.
    if (v && v->is_object()) res.Payload = std::move(v->as_object());
  }
  return res;
}

struct Printed {
  std::optional<int> exit;
  std::string out, err;
  bool operator==(const Printed&) const = default;
};

// Every answer gives the same bytes and exit status whether the pipeline reads
// it as text or as a tree, in each output form and envelope rendering.
TEST_F(PipelineStreamsTest, TextAndTreeGiveTheSameOutputForTheSameAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<int> exit;  // of the envelope form
    std::string log;          // what raw log output prints for it ("" for a failure)
  };
  // For failures, a business failure over HTTP 200 exits with 1, as does a 500, while 400 gives 2,
  // 404 gives 3 and 403 gives 4. In raw logs a member that is no text is passed over: log is 7, so
  // text is printed, ahead of logs. A final newline is added only where it is missing, and data
  // without a text member is printed as compact JSON.
  const Case cases[] = {
      {"log member", 200, R"({"success":true,"data":{"content":"a\nb"}})", 0, "a\nb\n"},
      {"later log member", 200, R"({"data":{"log":7,"text":"t\n","logs":"x"}})", 0, "t\n"},
      {"data is the text", 200, R"({"success":true,"data":"plain"})", 0, "plain\n"},
      {"no text member", 200, R"({"success":true,"data":{"rows":[1,2.50,"x"],"log":5}})", 0,
       "{\"log\":5,\"rows\":[1,2.5,\"x\"]}\n"},
      {"null data", 200, R"({"success":true,"data":null})", 0, ""},
      {"no data member", 200, R"({"code":"7","success":true})", 0, ""},
      {"empty body", 200, "", 0, ""},
      {"duplicates, last wins", 200,
       R"({"success":false,"success":true,"data":{"content":"a","content":"b"}})", 0, "b\n"},
      {"controls and bidi", 200, R"({"success":true,"data":{"text":"a\u202eb\u0007"}})", 0,
       "a\u202eb\a\n"},
      {"numbers as text", 200, R"({"success":true,"data":{"total":"12","content":"x"}})", 0, "x\n"},
      {"business failure", 200,
       R"({"success":false,"code":"E1","msg":"bad","msgEn":"Bad","detail":"d","data":{"x":1}})", 1,
       ""},
      {"failure without data", 403, R"({"code":403,"msg":"no"})", 4, ""},
      {"blank message, 500", 500, R"({"code":500,"msg":"  "})", 1, ""},
      {"success as text", 400, R"({"success":"true","code":1e3,"msg":"x"})", 2, ""},
      {"null body", 404, "null", 3, ""},
  };
  const shared::Output forms[] = {shared::Output::Envelope, shared::Output::RawLog,
                                  shared::Output::RawLogStrict};
  // Each answer is presented 18 times: three forms, three modes, and both as text and as a tree.
  for (const Case& c : cases) {
    for (shared::Output form : forms) {
      for (int mode = 0; mode < 3; ++mode) {  // JSON, --human, --quiet
        SCOPED_TRACE(c.name + " / form " + std::to_string(static_cast<int>(form)) + " / mode " +
                     std::to_string(mode));
        Printed seen[2];
        for (bool asText : {true, false}) {
          quoll::testing::CapturedStreams streams;
          shared::Runtime& rt = Fresh(streams);
          rt.Human = mode == 1;
          rt.Quiet = mode == 2;
          client::Result res = Answer(c.status, c.body, asText);
          Status st = shared::PresentResult(
              rt, {.label = "quoll t", .method = "post", .path = "/t", .output = form}, res);
          auto [out, err] = streams.Take();
          // Slot 0 holds the run on text and slot 1 the run on the tree.
          seen[asText ? 0 : 1] = {ExitOf(st), out, err};
        }
        // Compared one by one, so a failure shows whether the status or one of the streams
        // differs.
        EXPECT_EQ(seen[0].exit, seen[1].exit);
        EXPECT_EQ(seen[0].out, seen[1].out);
        EXPECT_EQ(seen[0].err, seen[1].err);
        // The two runs were just compared, so the remaining checks look at the text run only.
        const Printed& p = seen[0];
        if (form == shared::Output::Envelope) {
          EXPECT_EQ(p.exit, c.exit);
          // Successes on out, failures on err; never nothing.
          EXPECT_FALSE((p.exit == 0 ? p.out : p.err).empty());
          EXPECT_EQ((p.exit == 0 ? p.err : p.out), "");
        } else if (c.exit == 0) {
          EXPECT_EQ(p.exit, 0);
          // The same log text is expected in every mode, so neither --human nor --quiet may change
          // a raw log.
          EXPECT_EQ(p.out, c.log);
          EXPECT_EQ(p.err, "");
        } else {
          // A failed log read prints its error block alone.
          EXPECT_EQ(p.exit, c.exit);
          EXPECT_EQ(p.out, "");
          // Only the JSON mode prints an envelope with a data member to look at; the human and
          // quiet forms have none.
          if (mode == 0) {
            auto env = json::Decode(p.err);
            ASSERT_TRUE(env.has_value()) << p.err;
            // Must be null even for the business failure whose answer did carry data, {"x":1}.
            EXPECT_TRUE(env->find("data")->is_null()) << p.err;
          }
        }
      }
    }
  }
}

// A single call and every page of --all are one exchange: what it gives the
// command is the same for both, whatever page an answer came on.
class ExchangeTest : public PipelineStreamsTest {
 protected:
  static constexpr const char* kKey = "sk-live-3f9a1c7e5b2d4086af19c2e7d3b5a8f0";

  shared::Runtime& Against(quoll::testing::CapturedStreams& streams) {
    shared::Runtime& rt = Fresh(streams);
    rt.Profile.BaseURL = server.URL();
    rt.Profile.APIKey = kKey;
    rt.Retry = 1;
    rt.Concurrency = 1;
    return rt;
  }
  // A list page of two rows out of three, as JSON.
  static quoll::testing::Reply Page(std::string_view rows) {
    return quoll::testing::Respond(
        200, R"({"success":true,"data":{"total":3,"pageNum":1,"pageSize":2,"list":[)" +
                 std::string(rows) + "]}}");
  }
  static Status All(shared::Runtime& rt, const client::RequestOptions& opts = {}) {
    shared::Call call{
        .label = "quoll task list", .method = "post", .path = "/task/list", .options = opts};
    return shared::CallAPIAllPages(
        rt, call,
        [](int64_t n) {
          return shared::PageCall{json::Value(json::Object{{"pageNum", n}, {"pageSize", 2}}),
                                  std::nullopt};
        },
        2);
  }

  quoll::testing::TestServer server;
};

// The key a hostile platform echoes back is masked in the answer itself, before
// the command reads it: on page 1 and on the pages after it alike.
TEST_F(ExchangeTest, AKeyEchoedOnAnyPageIsMaskedBeforeTheCommandReadsIt) {
  const std::string echo = std::string(R"({"taskId":"c","taskName":")") + kKey + R"( is mine"})";
  struct Case {
    const char* name;
    std::vector<quoll::testing::Reply> replies;
  };
  Case cases[] = {
      {"page 1", {Page(echo + R"(,{"taskId":"b"})"), Page(R"({"taskId":"d"})")}},
      {"page 2", {Page(R"({"taskId":"a"},{"taskId":"b"})"), Page(echo)}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reset();
    server.Script(std::move(c.replies));
    quoll::testing::CapturedStreams streams;
    shared::Runtime& rt = Against(streams);
    rt.ConcealKey = true;
    Status st = All(rt);
    auto [out, err] = streams.Take();
    EXPECT_EQ(ExitOf(st), 0) << err;
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(out.find(kKey), std::string::npos) << out;
    EXPECT_NE(out.find("****a8f0 is mine"), std::string::npos) << out;
  }
}

// A deadline the caller set ends --all as it ends a single call: its error comes
// back unprinted, for the caller to end its own way, and no page is asked for.
TEST_F(ExchangeTest, APassedDeadlineIsTheCallersToEndForOneCallAndForAllPages) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "--all" : "single");
    server.Reset();
    quoll::testing::CapturedStreams streams;
    shared::Runtime& rt = Against(streams);
    client::RequestOptions opts;
    opts.Deadline = rt.clock->Now() - std::chrono::seconds(1);
    Status st = all ? All(rt, opts)
                    : shared::Send(rt, {.label = "quoll task list",
                                        .method = "post",
                                        .path = "/task/list",
                                        .options = opts});
    auto [out, err] = streams.Take();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(client::kDeadlinePassed)) << st.error().text();
    EXPECT_EQ(st.error().exit_code(), std::nullopt);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(server.Requests().empty());
  }
}

// A cancellation a front door requests between pages: no page is asked for after
// it, and the call ends in the silent exit the door ends its own way (it answers a
// cancelled call with nothing), as a single call does.
TEST_F(ExchangeTest, ACancellationBetweenPagesAsksForNoFurtherPage) {
  server.Script({Page(R"({"taskId":"a"},{"taskId":"b"})")});
  quoll::testing::CapturedStreams streams;
  shared::Runtime& rt = Against(streams);
  util::Cancel cancel;
  rt.cancel = &cancel;
  shared::Call call{.label = "quoll task list", .method = "post", .path = "/task/list"};
  Status st = shared::CallAPIAllPages(
      rt, call,
      [&](int64_t n) {
        if (n == 2) cancel.Request(SIGINT);  // read once page 1 is in
        return shared::PageCall{json::Value(json::Object{{"pageNum", n}, {"pageSize", 2}}),
                                std::nullopt};
      },
      2);
  auto [out, err] = streams.Take();
  EXPECT_EQ(ExitOf(st), 128 + SIGINT);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace quoll::commands
