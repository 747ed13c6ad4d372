// Envelopes printed by the call pipeline land in the runtime's streams, with the
// exit status returned as the error; run in-process, without a server.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "json/codec.hpp"
#include "output/error_code.hpp"
#include "test_support.hpp"

namespace quoll::commands {
namespace {

using output::ErrorCode;

class PipelineStreamsTest : public ::testing::Test {
 protected:
  // A fresh runtime whose output goes to `streams`.
  shared::Runtime& Fresh(quoll::testing::CapturedStreams& streams) {
    auto rt = std::make_unique<shared::Runtime>();
    rt->ProfileName = "prod";
    rt->io.out = streams.out;
    rt->io.err = streams.err;
    shared::Runtime& ref = *rt;
    shared::SetRuntime(std::move(rt));
    return ref;
  }
  void TearDown() override { shared::SetRuntime(nullptr); }
};

std::optional<int> ExitOf(const Status& st) {
  if (st) return 0;
  return st.error().exit_code();
}

TEST_F(PipelineStreamsTest, LocalErrorsArePrintedToTheRuntimesErrorStream) {
  struct Case {
    std::string name;
    bool human, quiet, table;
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
    Status st = shared::EmitLocalError(c.error);
    auto [out, err] = streams.Take();
    EXPECT_EQ(ExitOf(st), c.exit);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(PipelineStreamsTest, DryRunPreviewGoesToTheRuntimesOutputWithStatus10) {
  quoll::testing::CapturedStreams streams;
  shared::Runtime& rt = Fresh(streams);
  rt.DryRun = true;
  shared::Query q{{"imageId", "i-1"}};
  Status st =
      shared::CallAPI("quoll task image versions", "get", "/image/versions", std::nullopt, &q);
  auto [out, err] = streams.Take();
  EXPECT_EQ(ExitOf(st), 10);
  EXPECT_EQ(err, "");
  auto env = json::Decode(out);
  ASSERT_TRUE(env.has_value()) << out;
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
    auto rt = std::make_unique<shared::Runtime>();
    rt->io.out = closed;
    rt->io.err = closed;
    rt->DryRun = dryRun;
    shared::SetRuntime(std::move(rt));
    Status st =
        dryRun ? shared::CallAPI("quoll x", "GET", "/x", std::nullopt, nullptr)
               : Status(shared::EmitLocalError(
                     {.label = "quoll x", .code = ErrorCode::InvalidArgument, .message = "bad"}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().exit_code(), std::nullopt);
    EXPECT_EQ(st.error().text().rfind("write output failed", 0), 0u) << st.error().text();
  }
  std::fclose(closed);
}

}  // namespace
}  // namespace quoll::commands
