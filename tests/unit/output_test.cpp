/*
 * Checks how a result envelope turns into an exit code and into text on stdout or stderr. One half
 * calls exitCodeFromEnvelope directly, with envelopes built by Failed, and holds the error code
 * table against the separate expectations in Want. The other half goes through Render, which runs
 * Print on captured streams and hands back both texts with the returned status. Successful
 * envelopes are expected on stdout and failed ones on stderr, with the exit code carried in the
 * returned error.
 */
#include "output/output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "test_support.hpp"

namespace quoll::output {
namespace {

// The message is fixed to "m", so passing "m" as messageEn gives the case where both texts are
// equal. A status of 0 leaves the decision to the code.
Envelope Failed(int64_t status, std::string code, std::string messageEn = "") {
  Envelope e;
  e.Success = false;
  e.Meta.Status = status;
  ErrorInfo info;
  info.Code = std::move(code);
  info.Message = "m";
  info.MessageEn = std::move(messageEn);
  e.Error = info;
  return e;
}

// The rows fix an order of precedence. A 4xx status wins over the code, so 400 with NOT_FOUND
// gives 2, but at 500 a known code name still counts and gives 3. At status 200 a numeric code is
// read instead: "401" gives 4 like the HTTP status. From 1000000 up the English message decides,
// ignoring case, so "1000404" with no message stays at 1. Signs are parsed, while a value too
// large for 64 bits falls back to 1.
TEST(ExitCode, FromEnvelope) {
  struct Case {
    int64_t status;
    const char* code;
    const char* messageEn;
    int want;
  } cases[] = {
      {404, "CONFLICT", "", 3},  // the status decides first
      {400, "NOT_FOUND", "", 2},
      {500, "NOT_FOUND", "", 3},
      {500, "500", "", 1},
      {499, "x", "", 2},
      {401, "x", "", 4},
      {403, "x", "", 4},
      {409, "x", "", 5},
      {0, "NETWORK_ERROR", "", 1},
      {0, "CLIENT_CONFIG_ERROR", "", 2},
      {0, "NON_INTERACTIVE", "", 2},
      {0, "INVALID_ARGUMENT", "", 2},
      {0, "PERMISSION_DENIED", "", 4},
      {0, "ALREADY_EXISTS", "", 5},
      {0, "conflict", "", 1},  // case-sensitive
      {200, "200", "", 0},
      {200, "401", "", 4},
      {200, "999999", "Task Not Found", 1},
      {200, "1000000", "Task Not Found", 3},
      {200, "1000404", "", 1},
      {200, "1000409", "Task is already running", 5},
      {200, "1000400", "Parameter must be positive", 2},
      {200, "1000403", "invalid permission", 4},  // earlier list wins
      {200, "1000001", "task already deleted", 5},
      {200, "+1000000", "not exist", 3},
      {200, " 1000000", "not exist", 1},  // no spaces allowed
      {200, "99999999999999999999", "not found", 1},
      {200, "-5", "not found", 1},
      {200, "1000000", "ÜBER NOT FOUND", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCodeFromEnvelope(Failed(c.status, c.code, c.messageEn)), c.want)
        << c.status << " " << c.code << " " << c.messageEn;
  }
  Envelope ok;
  ok.Success = true;
  EXPECT_EQ(exitCodeFromEnvelope(ok), 0);
  // Success is false by default and no Error is set, so there is neither a status nor a code to go
  // by and the general failure code 1 remains.
  Envelope noError;
  EXPECT_EQ(exitCodeFromEnvelope(noError), 1);
}

// Written out apart from kErrorCodes so a changed row is caught. The switch has no
// default: a new ErrorCode without a case here is a -Wswitch warning.
struct WantRow {
  std::string_view wire;
  int exit;
};
WantRow Want(ErrorCode c) {
  switch (c) {
    case ErrorCode::Conflict:
      return {"CONFLICT", 5};
    case ErrorCode::NotFound:
      return {"NOT_FOUND", 3};
    case ErrorCode::AlreadyExists:
      return {"ALREADY_EXISTS", 5};
    case ErrorCode::PermissionDenied:
      return {"PERMISSION_DENIED", 4};
    case ErrorCode::InvalidArgument:
      return {"INVALID_ARGUMENT", 2};
    case ErrorCode::NonInteractive:
      return {"NON_INTERACTIVE", 2};
    case ErrorCode::ClientConfigError:
      return {"CLIENT_CONFIG_ERROR", 2};
    case ErrorCode::NetworkError:
      return {"NETWORK_ERROR", 1};
    case ErrorCode::ConfigSaveFailed:
      return {"CONFIG_SAVE_FAILED", 1};
    case ErrorCode::TaskFailed:
      return {"TASK_FAILED", 1};
    case ErrorCode::TaskStopped:
      return {"TASK_STOPPED", 1};
    case ErrorCode::WaitTimeout:
      return {"WAIT_TIMEOUT", 1};
    case ErrorCode::WaitUnreachable:
      return {"WAIT_UNREACHABLE", 1};
    case ErrorCode::UnexpectedResponse:
      return {"UNEXPECTED_RESPONSE", 1};
    case ErrorCode::BatchFailed:
      return {"BATCH_FAILED", 1};
    case ErrorCode::Interrupted:
      return {"INTERRUPTED", 130};
  }
  // A value without a case ends here. Its empty wire name finds no row, so the null check in the
  // loop below stops the test.
  return {"", -1};
}

TEST(ExitCode, ErrorCodeTable) {
  std::set<std::string_view> seen;
  // The walk relies on the enumerators running without gaps from 0 to Last. A code placed after
  // Last would not be checked.
  for (int i = 0; i <= static_cast<int>(ErrorCode::Last); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    const WantRow want = Want(code);
    EXPECT_EQ(WireName(code), want.wire) << i;
    // Names must be unique because FindErrorCode maps them back to a single row.
    EXPECT_TRUE(seen.insert(WireName(code)).second) << "duplicate wire name " << WireName(code);
    const ErrorCodeRow* row = FindErrorCode(want.wire);
    // This has to be an ASSERT, since row is dereferenced next.
    ASSERT_NE(row, nullptr) << want.wire;
    EXPECT_EQ(row->code, code) << want.wire;
    // The status a failed envelope with this code exits with (no HTTP status to decide).
    EXPECT_EQ(exitCodeFromEnvelope(Failed(0, std::string(want.wire))), want.exit) << want.wire;
  }
  EXPECT_EQ(FindErrorCode("invalid_argument"), nullptr);
  EXPECT_EQ(FindErrorCode(""), nullptr);
}

struct Captured {
  std::string out, err;
  Status status;
};

// The streams are read only after Print has returned, so the text is complete and can be compared
// together with the status.
Captured Render(bool human, bool quiet, const Envelope& env) {
  quoll::testing::CapturedStreams streams;
  Captured c;
  c.status = Print(RenderingFor(human, quiet), env, {streams.out, streams.err});
  std::tie(c.out, c.err) = streams.Take();
  return c;
}

TEST(Print, JSONModeSuccessLocal) {
  Envelope env;
  env.Success = true;
  // Inserted as b, a but expected as a, b: object members come out sorted by key. Angle brackets
  // are written as unicode escapes. Unset meta members are left out, whereas the top-level error
  // is still printed as null.
  env.Data = json::Value(json::Object{{"b", "<x>"}, {"a", 1}});
  env.Meta.Command = "quoll config get";
  env.Meta.Profile = "prod";
  auto c = Render(false, false, env);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out,
            "{\n"
            "  \"success\": true,\n"
            "  \"data\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": \"\\u003cx\\u003e\"\n"
            "  },\n"
            "  \"meta\": {\n"
            "    \"command\": \"quoll config get\",\n"
            "    \"profile\": \"prod\"\n"
            "  },\n"
            "  \"error\": null\n"
            "}\n");
  EXPECT_EQ(c.err, "");
}

TEST(Print, JSONModeFailureGoesToStderrWithExitError) {
  Envelope env;
  env.Meta.Status = 404;
  env.Meta.RetryCount = 1;
  env.Meta.TraceID = "t";
  ErrorInfo info;
  info.Code = "404";
  info.Message = "not found";
  // An empty object counts as present, so "input": {} is printed, while the unset detail and hint
  // leave no member behind.
  info.Input = json::Value(json::Object{});
  env.Error = info;
  auto c = Render(false, false, env);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "{\n"
            "  \"success\": false,\n"
            "  \"data\": null,\n"
            "  \"meta\": {\n"
            "    \"trace_id\": \"t\",\n"
            "    \"status\": 404,\n"
            "    \"retry_count\": 1\n"
            "  },\n"
            "  \"error\": {\n"
            "    \"code\": \"404\",\n"
            "    \"message\": \"not found\",\n"
            "    \"retryable\": false,\n"
            "    \"input\": {}\n"
            "  }\n"
            "}\n");
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().exit_code(), 3);
  EXPECT_EQ(c.status.error().text(), "exit code 3");
}

// For this envelope exitCodeFromEnvelope gives 0, as the 200/"200" row above shows. Print must
// raise that to 1, or a script would take the failure for success.
TEST(Print, FailedEnvelopeNeverExitsZero) {
  auto c = Render(false, true, Failed(200, "200"));
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().exit_code(), 1);
}

// Quiet mode prints just the payload: data on success, the error object on failure. Null data
// becomes {} there, and a bare OK in human mode.
TEST(Print, QuietAndHumanModes) {
  Envelope nullData;
  nullData.Success = true;
  nullData.Data = json::Value();
  EXPECT_EQ(Render(false, true, nullData).out, "{}\n");
  EXPECT_EQ(Render(true, false, nullData).out, "OK\n");
  EXPECT_EQ(Render(true, true, nullData).out, "OK\n");  // human wins

  // An empty array is not treated like null: it is printed as [] in both modes.
  Envelope list;
  list.Success = true;
  list.Data = json::Value(json::Array{});
  EXPECT_EQ(Render(false, true, list).out, "[]\n");
  EXPECT_EQ(Render(true, false, list).out, "OK\n[]\n");

  Envelope f = Failed(0, "NETWORK_ERROR", "m");
  // An empty detail is dropped from the human output just like an unset one.
  f.Error->Detail = "";
  f.Error->Hint = "h";
  auto h = Render(true, false, f);
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(
      h.err,
      "FAILED\ncode: NETWORK_ERROR\nmessage: m\nhint: h\n");  // message_en equal: not repeated
  f.Error->MessageEn = "other";
  f.Error->Detail = "d";
  EXPECT_EQ(Render(true, false, f).err,
            "FAILED\ncode: NETWORK_ERROR\nmessage: m\nmessage_en: other\ndetail: d\nhint: h\n");
  auto q = Render(false, true, f);
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(
      q.err,
      "{\n  \"code\": \"NETWORK_ERROR\",\n  \"message\": \"m\",\n  \"message_en\": \"other\",\n"
      "  \"detail\": \"d\",\n  \"hint\": \"h\",\n  \"retryable\": false\n}\n");
  // With no error set, quiet mode still writes valid JSON, namely null.
  Envelope bare;
  EXPECT_EQ(Render(false, true, bare).err, "null\n");
}

TEST(Print, HumanErrorLinesCannotDriveTheTerminal) {
  Envelope f = Failed(500, "\x1b[2J1",
                      "\xE2\x80\xAE"
                      "gnp");
  f.Error->Message = "t\x1b]0;owned\x07";
  f.Error->Detail = "line one\nline\ttwo\rEVIL";
  // The literal is split because a hex escape takes every hex digit that follows: joined, the 3
  // and 1 would be read as part of \x9B.
  f.Error->Hint =
      "\xC2\x9B"
      "31m";
  EXPECT_EQ(Render(true, false, f).err,
            "FAILED\ncode: \\x1b[2J1\nmessage: t\\x1b]0;owned\\x07\nmessage_en: \\u202egnp\n"
            "detail: line one\nline\ttwo\\x0dEVIL\nhint: \\u009b31m\n");
  // The JSON renderings keep their own escapes, byte for byte.
  const std::string json = Render(false, false, f).err;
  EXPECT_NE(json.find(R"("message": "t\u001b]0;owned\u0007")"), std::string::npos) << json;
}

TEST(Print, WriteFailureIsReturnedWithoutExitCode) {
  // A stream opened for reading rejects writes, which makes Print fail without filling a disk.
  std::FILE* ro = std::fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  Envelope env;
  env.Success = true;
  auto st = Print(Rendering::JSON, env, {ro, ro});
  // Closed before the assertion, which would otherwise leave the function with the file still
  // open.
  std::fclose(ro);
  ASSERT_FALSE(st);
  // The envelope itself succeeded, so the error can only come from writing. The missing exit code
  // lets a caller tell this apart from a failed envelope.
  EXPECT_FALSE(st.error().exit_code().has_value());
}

}  // namespace
}  // namespace quoll::output
