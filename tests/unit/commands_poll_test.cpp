// task wait and task logs --follow, run in-process against a loopback server
// with a fake clock: minutes of polling pass in no real time, and every pause
// between polls is recorded.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "client/client.hpp"
#include "client_test_server.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/task/internal.hpp"
#include "commands/task/poll.hpp"
#include "fake_clock.hpp"
#include "json/codec.hpp"
#include "memory_runtime.hpp"
#include "test_support.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/expected.hpp"

namespace quoll::commands::task_cmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Reply;
using testing::Respond;
using testing::TestServer;

// Nothing is cleared between tests here, so recorded requests and scripted answers would carry
// over; SetUp calls Reset on it for that reason.
TestServer& Server() {
  static TestServer* s = new TestServer();  // shared by every test, lives until exit
  return *s;
}

// The status is spliced in as raw JSON, so the caller also picks its type: 5 gives a number,
// "\"3\"" a string, and null or {} a value that is no status.
Reply Info(const std::string& status) {
  return Respond(200, R"({"success":true,"data":{"taskId":"t1","taskStatus":)" + status + "}}");
}
// The text lands unescaped inside a JSON string literal. A line feed in the log is therefore
// passed as "a\\n", which the body carries as a backslash and an n and the client decodes to a
// line feed.
Reply Log(const std::string& text) {
  return Respond(200, R"({"success":true,"data":{"content":")" + text + "\"}}");
}

struct Outcome {
  int exit = 0;  // 0 for success
  std::string out, err;
  std::vector<testing::RecordedRequest> requests;
};

class PollTest : public ::testing::Test {
 protected:
  // Table tests also call this directly before each case, so it has to work when run again.
  // Emplacing destroys the proxy guard of the previous call before it builds the new one. The
  // clock is left as it is: its recorded sleeps and its onSleep hook survive a second call.
  void SetUp() override {
    proxyEnv.emplace();
    Server().Reset();
    runtime = std::make_shared<shared::Runtime>();
    runtime->ProfileName = "t";
    runtime->Profile.BaseURL = Server().URL();
    runtime->Profile.APIKey = "k";
    runtime->Timeout = 5s;
    // One poll is then one request. The tests rely on it when they compare the number of requests
    // with the number of scripted answers, and when a single error answer has to end a loop.
    runtime->Retry = 0;
    runtime->clock = &clock;
  }

  // The requests are read after the command has returned, so they cover whatever reached the
  // server since the last Reset, including earlier runs within the same test.
  Outcome Run(std::unique_ptr<cli::Command> cmd, const cli::Args& args) {
    quoll::testing::CommandOutcome ran = quoll::testing::RunCommand(*cmd, args, runtime);
    return {ran.exit, std::move(ran.out), std::move(ran.err), Server().Requests()};
  }

  // Gives "" both for empty text and for an envelope without an error. Text that is not one JSON
  // object gives "<not json>" instead, so stray output cannot pass for success where a test
  // expects "".
  static std::string ErrorCode(const std::string& envelope) {
    if (envelope.empty()) return "";
    auto v = json::Decode(envelope);
    if (!v || !v->is_object()) return "<not json>";
    const json::Value* e = v->find("error");
    if (e == nullptr || !e->is_object() || e->find("code") == nullptr) return "";
    return e->find("code")->as_string();
  }

  // The runtime keeps a plain pointer to this clock. Members are destroyed in reverse order, so
  // declaring the clock first keeps it alive for as long as the fixture holds the runtime.
  util::FakeClock clock;
  std::optional<quoll::testing::ProxyEnv> proxyEnv;
  std::shared_ptr<shared::Runtime> runtime;
};

TEST_F(PollTest, WaitEndsByTheTaskStatus) {
  struct Case {
    std::string name;
    cli::Args flags;
    std::vector<std::string> statuses;  // one info answer per poll
    int exit;
    std::string code;  // error code of the envelope on standard error
    std::vector<nanoseconds> sleeps;
  };
  const Case cases[] = {
      {"done after running", {}, {"2", "3", "5"}, 0, "", {5s, 5s}},
      {"already done", {}, {"5"}, 0, "", {}},
      {"status as a numeric string", {}, {"\"3\"", "\" 5\""}, 0, "", {5s}},
      {"failed", {}, {"3", "6"}, 1, "TASK_FAILED", {5s}},
      {"stopped", {}, {"2", "7"}, 1, "TASK_STOPPED", {5s}},
      {"running reached", {"--for", "running"}, {"1", "2", "3"}, 0, "", {5s, 5s}},
      {"running: finished counts", {"--for", "running"}, {"2", "5"}, 0, "", {5s}},
      {"running: failed first", {"--for", "running"}, {"2", "6"}, 1, "TASK_FAILED", {5s}},
      {"status list", {"--for", "4,7"}, {"3", "7"}, 0, "", {5s}},
      {"status list: failed", {"--for", "3"}, {"2", "6"}, 1, "TASK_FAILED", {5s}},
      // The wanted set alone decides: done is 5, and a wanted failure is reached.
      {"done: failed", {"--for", "done"}, {"3", "6"}, 1, "TASK_FAILED", {5s}},
      {"5: failed", {"--for", "5"}, {"3", "6"}, 1, "TASK_FAILED", {5s}},
      {"5,6,7: failed", {"--for", "5,6,7"}, {"3", "6"}, 0, "", {5s}},
      {"failed wanted", {"--for", "6"}, {"6"}, 0, "", {}},
      {"7,5: finished", {"--for", "7,5"}, {"2", "5"}, 0, "", {5s}},
      // Finished without a wanted status: ended at once, without a timeout.
      {"running wanted, already finished", {"--for", "3"}, {"5"}, 1, "WAIT_UNREACHABLE", {}},
      {"created wanted, finished later", {"--for", "1,2"}, {"4", "5"}, 1, "WAIT_UNREACHABLE", {5s}},
      {"own interval", {"--interval", "90s"}, {"3", "3", "5"}, 0, "", {90s, 90s}},
      {"interval 0 polls every 5s", {"--interval", "0"}, {"3", "5"}, 0, "", {5s}},
      // The deadline ends the pause that reaches it, and the wait with it.
      {"timeout", {"--timeout", "12s"}, {"3", "3", "3"}, 1, "WAIT_TIMEOUT", {5s, 5s, 2s}},
      {"timeout on a poll", {"--timeout", "10s"}, {"3", "3", "3"}, 1, "WAIT_TIMEOUT", {5s, 5s}},
      {"timeout shorter than the interval",
       {"--interval", "5s", "--timeout", "1s"},
       {"3"},
       1,
       "WAIT_TIMEOUT",
       {1s}},
      {"reached on the deadline", {"--timeout", "10s"}, {"3", "3", "5"}, 0, "", {5s, 5s}},
      {"no status", {}, {"null"}, 1, "UNEXPECTED_RESPONSE", {}},
      {"status not a number", {}, {"\"soon\""}, 1, "UNEXPECTED_RESPONSE", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    clock.sleeps.clear();
    std::vector<Reply> replies;
    for (const auto& s : c.statuses) replies.push_back(Info(s));
    Server().Script(replies);
    cli::Args args{"--task-id", "t1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Run(newWaitCommand(), args);
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_EQ(o.requests.size(), c.statuses.size());
    for (const auto& r : o.requests) EXPECT_EQ(r.method + " " + r.target, "GET /api/task/info/t1");
    EXPECT_EQ(clock.sleeps, c.sleeps);
    if (c.exit == 0) {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(ErrorCode(o.out), "");
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(ErrorCode(o.err), c.code);
    }
  }
}

TEST_F(PollTest, WaitFailureEnvelopeKeepsTheTaskInfo) {
  Server().Script({Info("6")});
  Outcome o = Run(newWaitCommand(), {"--task-id", "t1"});
  auto doc = json::Decode(o.err);
  ASSERT_TRUE(doc.has_value()) << o.err;
  // The encoder writes object keys in sorted order, so comparing the text does not depend on the
  // order in which the server sent them.
  EXPECT_EQ(json::Encode(*doc->find("data")), R"({"taskId":"t1","taskStatus":6})");
  const json::Value& e = *doc->find("error");
  EXPECT_EQ(e.find("hint")->as_string(), "see why with: quoll task logs --task-id t1");
  EXPECT_FALSE(e.find("retryable")->as_bool());
  EXPECT_EQ(doc->find("meta")->find("command")->as_string(), "quoll task wait");

  // Only the server starts afresh here; the second run goes on with the same runtime and clock.
  Server().Reset();
  Server().Script({Info("3"), Info("3")});
  // The polls come at 0 and 5 s. The default interval is longer than the 1 s limit, so the second
  // poll is already past it and ends the wait.
  o = Run(newWaitCommand(), {"--task-id", "t1", "--timeout", "1s"});
  doc = json::Decode(o.err);
  ASSERT_TRUE(doc.has_value()) << o.err;
  // Unlike the failed task above, this one is still running when the wait gives up, so a new
  // attempt may succeed.
  EXPECT_TRUE(doc->find("error")->find("retryable")->as_bool());
  EXPECT_EQ(doc->find("error")->find("message")->as_string(),
            "task t1 did not reach done within 1s");
}

// A poll the server holds: the wait's deadline cuts it short and the wait ends as
// the deadline ends it, with the last info; a request that runs out of its own time
// first is still a failed poll.
TEST_F(PollTest, TheDeadlineEndsAPollInFlight) {
  struct Case {
    std::string name;
    nanoseconds requestTimeout;
    cli::Args flags;
    bool firstHeld;  // else the second poll is held
    std::string code;
    std::string data, within;  // of a WAIT_TIMEOUT
  };
  const Case cases[] = {
      {"the deadline comes first",
       5s,
       {"--interval", "5s", "--timeout", "5500ms"},
       false,
       "WAIT_TIMEOUT",
       R"({"taskId":"t1","taskStatus":3})",
       "5.5s"},
      {"the first poll held: no info yet",
       5s,
       {"--timeout", "300ms"},
       true,
       "WAIT_TIMEOUT",
       "null",
       "300ms"},
      {"the request's own timeout comes first",
       300ms,
       {"--interval", "5s", "--timeout", "1h"},
       false,
       "NETWORK_ERROR",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    runtime->Timeout = c.requestTimeout;
    if (c.firstHeld) {
      Server().Script({testing::Hold()});
    } else {
      Server().Script({Info("3"), testing::Hold()});
    }
    cli::Args args{"--task-id", "t1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Run(newWaitCommand(), args);
    EXPECT_EQ(o.exit, 1) << o.err;
    EXPECT_EQ(o.requests.size(), c.firstHeld ? 1U : 2U);
    auto doc = json::Decode(o.err);
    ASSERT_TRUE(doc.has_value()) << o.err;
    EXPECT_EQ(ErrorCode(o.err), c.code);
    if (c.code == "WAIT_TIMEOUT") {
      EXPECT_EQ(json::Encode(*doc->find("data")), c.data);
      EXPECT_EQ(doc->find("meta")->find("command")->as_string(), "quoll task wait");
      EXPECT_EQ(doc->find("error")->find("message")->as_string(),
                "task t1 did not reach done within " + c.within);
      EXPECT_TRUE(doc->find("error")->find("retryable")->as_bool());
    }
    Server().Reset();
  }
}

TEST_F(PollTest, WaitUnreachableNamesTheWantedSet) {
  Server().Script({Info("5")});
  // The blanks around 3 are trimmed before parsing, and the message below names the status without
  // them.
  Outcome o = Run(newWaitCommand(), {"--task-id", "t1", "--for", " 3 "});
  auto doc = json::Decode(o.err);
  ASSERT_TRUE(doc.has_value()) << o.err;
  EXPECT_EQ(json::Encode(*doc->find("data")), R"({"taskId":"t1","taskStatus":5})");
  const json::Value& e = *doc->find("error");
  EXPECT_EQ(e.find("message")->as_string(), "task t1 finished without reaching status 3");
  EXPECT_FALSE(e.find("retryable")->as_bool());
}

// The loop itself, without requests: which rounds run, which pauses pass on the
// clock, and what ends it.
TEST(PollLoopTest, RoundsPausesDeadlineAndCancellation) {
  enum class End { Round, Deadline, Cancelled };
  struct Case {
    std::string name;
    nanoseconds interval, timeout;
    int endAtRound;     // the round that ends the loop; 0: none does
    int cancelInRound;  // the round during which the cancellation comes; 0: none
    int cancelInPause;  // the pause during which it comes; 0: none
    int rounds;         // rounds run
    std::vector<nanoseconds> sleeps;
    End end;
  };
  const Case cases[] = {
      {"a round ends it", 1s, 0s, 3, 0, 0, 3, {1s, 1s}, End::Round},
      {"first round ends it", 1s, 0s, 1, 0, 0, 1, {}, End::Round},
      // Tested after each round: rounds at 0, 2, 4 and 6 s for a 5 s limit.
      {"deadline crossed by a pause", 2s, 5s, 0, 0, 0, 4, {2s, 2s, 2s}, End::Deadline},
      // Past means after: the round on the deadline is not yet past it.
      {"round on the deadline", 5s, 10s, 0, 0, 0, 4, {5s, 5s, 5s}, End::Deadline},
      {"round ends it before the deadline test", 2s, 1s, 2, 0, 0, 2, {2s}, End::Round},
      {"limit beyond the clock: none", 1s, nanoseconds::max(), 3, 0, 0, 3, {1s, 1s}, End::Round},
      {"cancelled in a pause", 1s, 0s, 0, 0, 2, 2, {1s, 1s}, End::Cancelled},
      // A round that saw the cancellation (its request was cut short) is the last,
      // even when the deadline has passed.
      {"cancelled in a round", 3s, 1s, 0, 2, 0, 2, {3s}, End::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::FakeClock clock;
    util::Cancel cancel;
    int rounds = 0, pauses = 0;
    clock.onSleep = [&](nanoseconds) {
      if (++pauses != c.cancelInPause) return true;
      cancel.Request(SIGTERM);
      return false;
    };
    const Status st = PollLoop(
        clock, cancel, {c.interval, c.timeout},
        [&](std::optional<util::Clock::Steady>) -> RoundEnd {
          ++rounds;
          if (rounds == c.cancelInRound) cancel.Request(SIGTERM);
          if (rounds == c.endAtRound) return std::unexpected(Error::Exit(42));
          return std::nullopt;
        },
        [&]() -> Status { return std::unexpected(Error::Exit(7)); });
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    ASSERT_FALSE(st);
    const int want = c.end == End::Round ? 42 : c.end == End::Deadline ? 7 : 128 + SIGTERM;
    EXPECT_EQ(st.error().exit_code(), want);
    EXPECT_EQ(st.error().Is(util::kCancelled), c.end == End::Cancelled);
  }

  // Cancelled before it starts: no round at all.
  util::FakeClock clock;
  util::Cancel cancel;
  cancel.Request(SIGINT);
  int rounds = 0;
  const Status st = PollLoop(
      clock, cancel, {1s, 0s},
      [&](std::optional<util::Clock::Steady>) -> RoundEnd {
        ++rounds;
        return std::nullopt;
      },
      [] { return Status{}; });
  EXPECT_EQ(rounds, 0);
  EXPECT_EQ(st.error().exit_code(), 128 + SIGINT);

  // Each round is told the deadline while it lies ahead; one whose request ran into
  // it ends the loop as the deadline does.
  util::FakeClock timed;
  util::Cancel none;
  std::vector<std::optional<util::Clock::Steady>> told;
  const auto start = timed.Now();
  const Status late = PollLoop(
      timed, none, {5s, 10s},
      [&](std::optional<util::Clock::Steady> deadline) -> RoundEnd {
        told.push_back(deadline);
        if (told.size() < 2) return std::nullopt;
        return std::unexpected(Error("no answer").WithKind(std::string(client::kDeadlinePassed)));
      },
      [] { return std::unexpected(Error::Exit(7)); });
  EXPECT_EQ(told, (std::vector<std::optional<util::Clock::Steady>>{start + 10s, start + 10s}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().exit_code(), 7);
  // The round on the deadline, still made, runs on its request's own time.
  util::FakeClock again;
  told.clear();
  const Status onIt = PollLoop(
      again, none, {5s, 10s, true},
      [&](std::optional<util::Clock::Steady> deadline) -> RoundEnd {
        told.push_back(deadline);
        return std::nullopt;
      },
      [] { return std::unexpected(Error::Exit(7)); });
  ASSERT_EQ(told.size(), 3U);
  EXPECT_TRUE(told[0] && told[1]);
  EXPECT_FALSE(told[2]);
  EXPECT_EQ(onIt.error().exit_code(), 7);
}

// A watched pause is slept a second at a time and told what is left before each
// second; the deadline and the rounds are those of an unwatched one.
TEST(PollLoopTest, AWatchedPauseCountsDown) {
  util::FakeClock clock;
  util::Cancel cancel;
  int rounds = 0;
  std::vector<nanoseconds> told;
  const Status st = PollLoop(
      clock, cancel, {2500ms, 4s},
      [&](std::optional<util::Clock::Steady>) -> RoundEnd {
        ++rounds;
        return std::nullopt;
      },
      [] { return std::unexpected(Error::Exit(7)); },
      [&](nanoseconds left) {
        told.push_back(left);
        if (told.size() == 5) cancel.Request(SIGINT);
      });
  // Rounds at 0 and 2.5 s; the second pause ends as its second second would start.
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(told, (std::vector<nanoseconds>{2500ms, 1500ms, 500ms, 2500ms, 1500ms}));
  EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{1s, 1s, 500ms, 1s}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().exit_code(), 128 + SIGINT);
}

// The first poll succeeds and the second gets a 404. That ends the wait with the server's code and
// exit status 3, distinct from the 1 of a task that failed or timed out.
TEST_F(PollTest, WaitEndsWithAFailedPollAndItsStatus) {
  Server().Script({Info("3"), Respond(404, R"({"code":404,"msg":"not found"})")});
  Outcome o = Run(newWaitCommand(), {"--task-id", "t1"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_EQ(ErrorCode(o.err), "404");
}

TEST_F(PollTest, WaitRejectsBadInputBeforeAnyRequest) {
  Outcome o = Run(newWaitCommand(), {"--task-id", " "});
  EXPECT_EQ(o.exit, 2);
  // Both streams are joined because the check does not care which one holds the envelope. Text on
  // both would not decode as one document and would fail.
  EXPECT_EQ(ErrorCode(o.out + o.err), "INVALID_ARGUMENT");
  // The accepted numbers run from 1 to 7, so 0 and 8 lie just outside. One bad member refuses the
  // whole list, as in 3,x, and the word for status 5 is done, not finished.
  for (const char* bad : {"finished", "8", "0", "3,x", ""}) {
    o = Run(newWaitCommand(), {"--task-id", "t1", "--for", bad});
    EXPECT_EQ(o.exit, 2) << bad;
    EXPECT_NE(o.err.find(R"("for": )"), std::string::npos) << o.err;
  }
  // Covers all the runs above, because nothing has reset the server since SetUp.
  EXPECT_TRUE(Server().Requests().empty());
}

TEST_F(PollTest, WaitReportsStatusChangesWithTheTimeTaken) {
  Server().Script({Info("2"), Info("2"), Info("3"), Info("5")});
  // The changes go to the run's outcome port, whoever runs it.
  struct Changes final : shared::Outcomes {
    std::string lines;
    Status OnEnvelope(const output::Envelope&, output::Rendering) override { return {}; }
    Status OnText(std::string_view, bool) override { return {}; }
    void OnPlainFailure(int, output::ErrorCode, std::string_view) override {}
    void OnNotice(std::string_view, shared::NoticeFor) override {}
    Status OnStatus(std::string_view line) override {
      lines += line;
      return {};
    }
  } changes;
  runtime->outcomes = &changes;
  WaitFlags f;
  f.taskID = "t1";
  f.interval = 6s;
  Status st = RunWait(*runtime, f);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(changes.lines,
            "t1: pending \u2192 running (12 s)\nt1: running \u2192 finished (18 s)\n");
}

TEST_F(PollTest, WaitStopsOnASignalBetweenPolls) {
  Server().Script({Info("3"), Info("3")});
  clock.onSleep = [](nanoseconds) {
    std::raise(SIGTERM);
    return false;
  };
  Outcome o = Run(newWaitCommand(), {"--task-id", "t1"});
  EXPECT_EQ(o.exit, 128 + SIGTERM);
  EXPECT_EQ(o.requests.size(), 1u);
  EXPECT_EQ(o.out, "");
  // What was known is printed: the last info, under the interruption.
  auto doc = json::Decode(o.err);
  ASSERT_TRUE(doc.has_value()) << o.err;
  EXPECT_EQ(json::Encode(*doc->find("data")), R"({"taskId":"t1","taskStatus":3})");
  EXPECT_EQ(ErrorCode(o.err), "INTERRUPTED");
  EXPECT_EQ(doc->find("error")->find("message")->as_string(),
            "the wait for task t1 was interrupted by SIGTERM before it reached done");
  EXPECT_EQ(doc->find("error")->find("hint")->as_string(),
            "the task goes on; wait again with: quoll task wait --task-id t1");
}

TEST_F(PollTest, FollowTimeoutIsTestedAfterEachFetch) {
  // 5s limit, 2s pauses: fetches at 0, 2, 4 and 6 s, then success.
  Server().Script({Log("a"), Log("a"), Log("a"), Log("a"), Log("a")});
  Outcome o = Run(newLogsCommand(),
                  {"--task-id", "t1", "--follow", "--timeout", "5s", "--raw", "--interval", "2s"});
  // Running out of time is a normal end for a plain follow. With --until-done the same thing is a
  // WAIT_TIMEOUT and exit status 1.
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.requests.size(), 4u);
  EXPECT_EQ(o.out, "a\na\na\na\n");  // without --new-only every fetch prints it whole
  EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{2s, 2s, 2s}));
}

TEST_F(PollTest, FollowUntilDoneNewOnlyPrintsEachLineOnce) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // log, info, log, info, ..., last log
    int exit;
    std::string out;
    std::string code;
  };
  // After a final status the log is fetched once more, so lines written since the previous fetch,
  // such as boom, are not lost. In the first case the log grows from c to cd between two fetches;
  // no line feed goes between the pieces, so cd comes out as one line. A log that ends without a
  // line feed, like bye, gets one at the end. A status that cannot be read ends the follow without
  // that last fetch.
  const Case cases[] = {
      {"finished",
       {Log("a\\n"), Info("2"), Log("a\\nb\\n"), Info("3"), Log("a\\nb\\nc"), Info("5"),
        Log("a\\nb\\ncd\\n")},
       0,
       "a\nb\ncd\n",
       ""},
      {"failed", {Log("x\\n"), Info("6"), Log("x\\nboom\\n")}, 1, "x\nboom\n", "TASK_FAILED"},
      {"stopped", {Log(""), Info("7"), Log("bye")}, 1, "bye\n", "TASK_STOPPED"},
      {"unreadable status", {Log("x\\n"), Info("{}")}, 1, "x\n", "UNEXPECTED_RESPONSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Server().Script(c.replies);
    Outcome o = Run(newLogsCommand(), {"--task-id", "t1", "--follow", "--until-done", "--new-only",
                                       "--raw", "--interval", "1s"});
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.requests.size(), c.replies.size());
    EXPECT_EQ(ErrorCode(o.err), c.code) << o.err;
  }
  // The status is read from the task's info, between log fetches.
  std::vector<std::string> seen;
  // SetUp resets the server before each case, so these are the requests of the last case alone:
  // one log fetch and one status read.
  for (const auto& r : Server().Requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"POST /api/task/console/log", "GET /api/task/info/t1"}));
}

TEST_F(PollTest, FollowUntilDoneTimesOut) {
  Server().Script({Log("a"), Info("3"), Log("a"), Info("3")});
  Outcome o = Run(newLogsCommand(), {"--task-id", "t1", "--follow", "--until-done", "--timeout",
                                     "1s", "--interval", "2s"});
  EXPECT_EQ(o.exit, 1);
  // The rounds run at 0 and 2 s, each a log fetch and a status read. The timeout ends the follow
  // without the extra log fetch that a final status brings.
  EXPECT_EQ(o.requests.size(), 4u);
  // ErrorCode needs a single JSON document, so only the text from the start of the last envelope
  // is passed on. If there is none, substr throws and the test fails.
  EXPECT_EQ(ErrorCode(o.err.substr(o.err.rfind("{\n  \"success\""))), "WAIT_TIMEOUT");
}

TEST_F(PollTest, NewOnlyEnvelopesCarryOnlyNewText) {
  Server().Script({Log("a\\n"), Log("a\\n"), Log("a\\nb\\n"), Log("zz\\n")});
  Outcome o = Run(newLogsCommand(), {"--task-id", "t1", "--follow", "--new-only", "--timeout", "5s",
                                     "--interval", "2s"});
  EXPECT_EQ(o.exit, 0);
  // Three envelopes: the whole log, then nothing for the repeat, then the new
  // line, then a log that was rewritten, whole, after a notice.
  std::vector<std::string> contents;
  // The search text is 12 characters long, hence the offset below. The contents are taken as
  // printed, still escaped, and end at the next quote, which works because these logs hold none.
  for (size_t at = 0; (at = o.out.find("\"content\": \"", at)) != std::string::npos; ++at) {
    const size_t from = at + 12;
    contents.push_back(o.out.substr(from, o.out.find('"', from) - from));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"a\\n", "b\\n", "zz\\n"}));
  // The notice goes to standard error, so standard output stays a plain sequence of envelopes.
  EXPECT_EQ(o.err,
            "quoll: the log no longer starts with the text printed so far; printing it whole\n");
}

TEST_F(PollTest, RawNewOnlyKeepsTheLogsBytes) {
  // A line split across fetches is printed once, whole; a rewrite starts anew.
  Server().Script({Log("ab"), Log("abc\\nd"), Log("xy")});
  Outcome o = Run(newLogsCommand(), {"--task-id", "t1", "--follow", "--new-only", "--raw",
                                     "--timeout", "3s", "--interval", "2s"});
  EXPECT_EQ(o.exit, 0);
  // The fetches come at 0, 2 and 4 s. The second log starts with ab, so only the rest of it is
  // added. The third does not start with what was printed: the open line d is closed with a line
  // feed first, then xy is printed whole.
  EXPECT_EQ(o.out, "abc\nd\nxy\n");
}

// The log text of each envelope printed one after another: the data when a
// string, else its content member.
std::vector<std::string> EnvelopeLogs(const std::string& out) {
  std::vector<std::string> logs;
  for (size_t at = 0; at < out.size();) {
    // An envelope is printed indented, so a closing brace alone at the start of a line ends it.
    // Nested braces are indented, and line feeds inside strings are escaped.
    const size_t end = out.find("\n}\n", at);
    if (end == std::string::npos) break;
    auto doc = json::Decode(std::string_view(out).substr(at, end + 2 - at));
    at = end + 3;
    if (!doc || doc->find("data") == nullptr) {
      // A marker instead of a gap, so that an envelope without data shows up in the comparison.
      logs.emplace_back("<no data>");
      continue;
    }
    const json::Value& data = *doc->find("data");
    const json::Value* text = data.is_object() ? data.find("content") : &data;
    logs.push_back(text != nullptr && text->is_string() ? text->as_string() : json::Encode(data));
  }
  return logs;
}

constexpr std::string_view kRewritten =
    "quoll: the log no longer starts with the text printed so far; printing it whole\n";

// Counts matches that do not overlap. The text sought must not be empty, or the position would not
// advance and the loop would not end.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
  return n;
}

TEST_F(PollTest, NewOnlyAgainstHostileLogs) {
  const std::string longRun(100000, 'a');  // longer than the decoder's windows
  struct Case {
    std::string name;
    std::vector<std::string> data;   // the data member of each fetch, as JSON text
    std::vector<std::string> fresh;  // the log text of each envelope printed
    std::string raw;                 // all that --raw prints
    size_t notices;
  };
  const Case cases[] = {
      {"escapes before the cut",
       {R"({"content":"\u00e9\"\\a"})", R"({"content":"\u00e9\"\\ab\n"})"},
       {"\xC3\xA9\"\\a", "b\n"},
       "\xC3\xA9\"\\ab\n",
       0},
      {"the same text spelled otherwise",
       {R"({"content":"\u00e9t\u00e9"})", "{\"content\":\"\xC3\xA9t\xC3\xA9!\"}"},
       {"\xC3\xA9t\xC3\xA9", "!"},
       "\xC3\xA9t\xC3\xA9!\n",
       0},
      {"a surrogate pair",
       {R"({"content":"\ud83d\ude00"})", R"({"content":"\ud83d\ude00x"})"},
       {"\xF0\x9F\x98\x80", "x"},
       "\xF0\x9F\x98\x80x\n",
       0},
      {"CR and LF in two fetches",
       {R"({"content":"a\r"})", R"({"content":"a\r\nb\r\n"})"},
       {"a\r", "\nb\r\n"},
       "a\r\nb\r\n",
       0},
      {"invalid bytes stand for U+FFFD",
       {"{\"content\":\"a\xFF\"}",
        "{\"content\":\"a\xFF"
        "b\"}"},
       {"a\xEF\xBF\xBD", "b"},
       "a\xEF\xBF\xBD"
       "b\n",
       0},
      // A character the platform cut at the end of a round waits for the next one.
      {"a character split across fetches",
       {"{\"content\":\"a\xC3\"}", "{\"content\":\"a\xC3\xA9\"}"},
       {"a", "\xC3\xA9"},
       "a\xC3\xA9\n",
       0},
      {"three bytes cut after two, then a line",
       {"{\"content\":\"ok \xE8\xAE\"}", "{\"content\":\"ok \xE8\xAE\xAD\\n\"}",
        "{\"content\":\"ok \xE8\xAE\xAD\\nnext\\n\"}"},
       {"ok ", "\xE8\xAE\xAD\n", "next\n"},
       "ok \xE8\xAE\xAD\nnext\n",
       0},
      {"four bytes cut after one, then after three",
       {"{\"content\":\"a\xF0\"}", "{\"content\":\"a\xF0\x9F\x98\"}",
        "{\"content\":\"a\xF0\x9F\x98\x80\"}"},
       {"a", "\xF0\x9F\x98\x80"},
       "a\xF0\x9F\x98\x80\n",
       0},
      {"half a surrogate pair",
       {R"({"content":"x \ud83d"})", R"({"content":"x \ud83d\ude00\n"})"},
       {"x ", "\xF0\x9F\x98\x80\n"},
       "x \xF0\x9F\x98\x80\n",
       0},
      // Following ends with a character still cut: printed as a single read prints it.
      {"a held part no round completes",
       {"{\"content\":\"a\xC3\"}", "{\"content\":\"a\xC3\"}"},
       {"a", "\xEF\xBF\xBD"},
       "a\xEF\xBF\xBD\n",
       0},
      {"a held part the next round does not complete",
       {"{\"content\":\"a\xC3\"}", "{\"content\":\"a\xC3z\"}"},
       {"a", "\xEF\xBF\xBDz"},
       "a\xEF\xBF\xBDz\n",
       0},
      // Nothing cut: an escaped backslash before u, a lone low half, bytes that
      // start no character, a sequence whose second byte no lead allows.
      {"no character cut",
       {R"({"content":"\\ud83d"})", R"({"content":"\\ud83d\udc00"})",
        "{\"content\":\"\\\\ud83d\\udc00\x80\"}", "{\"content\":\"\\\\ud83d\\udc00\x80\xE0\x80\"}"},
       {"\\ud83d", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
       "\\ud83d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n",
       0},
      {"the log shrinks",
       {R"({"content":"abc\n"})", R"({"content":"ab"})"},
       {"abc\n", "ab"},
       "abc\nab\n",
       1},
      {"the log empties, then grows anew",
       {R"({"content":"ab\n"})", R"({"content":""})", R"({"content":"c\n"})"},
       {"ab\n", "c\n"},
       "ab\nc\n",
       1},
      {"the old part changes, same length",
       {R"({"content":"abc"})", R"({"content":"abd"})"},
       {"abc", "abd"},
       "abc\nabd\n",
       1},
      {"the old part changes as the log grows",
       {R"({"content":"x\ny\n"})", R"({"content":"x\nY\nz\n"})"},
       {"x\ny\n", "x\nY\nz\n"},
       "x\ny\nx\nY\nz\n",
       1},
      {"a long run cut inside",
       {"{\"content\":\"" + longRun + "\"}", "{\"content\":\"" + longRun + R"(a\u00e9\n"})"},
       {longRun, "a\xC3\xA9\n"},
       longRun + "a\xC3\xA9\n",
       0},
      {"a repeated key: the last counts",
       {R"({"content":"zz","content":"a"})", R"({"content":"a","content":"ab"})"},
       {"a", "b"},
       "ab\n",
       0},
      {"the data itself is the log",
       {R"("a\u0000")", R"("a\u0000b")"},
       {std::string("a\0", 2), "b"},
       std::string("a\0b\n", 4),
       0},
  };
  for (const Case& c : cases) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(c.name + (raw ? " (raw)" : ""));
      SetUp();
      std::vector<Reply> replies;
      for (const auto& d : c.data) {
        replies.push_back(Respond(200, R"({"success":true,"data":)" + d + "}"));
      }
      replies.push_back(Respond(500, R"({"success":false,"code":"END","msg":"end"})"));
      Server().Script(replies);
      cli::Args args = {"--task-id", "t1", "--follow", "--new-only", "--interval", "1s"};
      if (raw) args.emplace_back("--raw");
      Outcome o = Run(newLogsCommand(), args);
      EXPECT_EQ(o.exit, 1);
      EXPECT_EQ(o.requests.size(), c.data.size() + 1);
      EXPECT_EQ(Count(o.err, kRewritten), c.notices) << o.err;
      if (raw) {
        EXPECT_EQ(o.out, c.raw);
      } else {
        EXPECT_EQ(EnvelopeLogs(o.out), c.fresh);
      }
    }
  }
}

TEST_F(PollTest, NewOnlyPrintsTheHeldCharacterInTheLastRoundsEnvelope) {
  Server().Script(
      {Respond(200, R"({"success":true,"data":{"z":1,"content":"ok\n\ud83d","a":[1]}})"),
       Respond(200, R"({"success":true,"data":{"z":2,"content":"ok\n\ud83d","a":[2]}})")});
  Outcome o = Run(newLogsCommand(), {"--task-id", "t1", "--follow", "--new-only", "--interval",
                                     "1s", "--timeout", "500ms"});
  EXPECT_EQ(o.exit, 0) << o.err;
  // The first round's envelope, then, as following ends, the held half in the
  // envelope of the last round read, every other member of it kept.
  const size_t second = o.out.find("\n}\n") + 3;
  ASSERT_EQ(o.out.find("\n}\n", second), o.out.size() - 3) << o.out;
  auto first = json::Decode(std::string_view(o.out).substr(0, second));
  auto doc = json::Decode(std::string_view(o.out).substr(second));
  ASSERT_TRUE(first && doc) << o.out;
  EXPECT_EQ(json::Encode(*first->find("data")), R"({"a":[1],"content":"ok\n","z":1})");
  EXPECT_EQ(json::Encode(*doc->find("data")), "{\"a\":[2],\"content\":\"\xEF\xBF\xBD\",\"z\":2}");
}

TEST_F(PollTest, NewOnlyEnvelopesKeepTheRestOfTheData) {
  Server().Script({Respond(200, R"({"success":true,"data":{"z":1,"content":"a\n","a":[1]}})"),
                   Respond(200, R"({"success":true,"data":{"z":2,"content":"a\nb\n","a":[1]}})"),
                   Respond(200, R"({"success":true,"data":{"z":3,"content":"a\nb\n","a":[1]}})")});
  // The fetches come at 0, 1 and 2 s; the third is the first past 1.5 s.
  Outcome o = Run(newLogsCommand(), {"--task-id", "t1", "--follow", "--new-only", "--interval",
                                     "1s", "--timeout", "1500ms"});
  EXPECT_EQ(o.exit, 0) << o.err;
  // The second envelope carries the new line and every other member; the third
  // fetch brought nothing new and printed nothing.
  const size_t second = o.out.find("\n}\n") + 3;
  auto doc = json::Decode(std::string_view(o.out).substr(second));
  ASSERT_TRUE(doc) << o.out;
  // z is 2, so the other members come from the same fetch as the new line, not from the first one.
  EXPECT_EQ(json::Encode(*doc->find("data")), R"({"a":[1],"content":"b\n","z":2})");
  // In the third fetch z changed but the log did not: only new log text causes an envelope.
  EXPECT_EQ(EnvelopeLogs(o.out).size(), 2u);
}

TEST_F(PollTest, NewFlagsNeedFollow) {
  for (const char* flag : {"--until-done", "--new-only"}) {
    Outcome o = Run(newLogsCommand(), {"--task-id", "t1", flag});
    EXPECT_EQ(o.exit, 2) << flag;
    EXPECT_EQ(ErrorCode(o.err), "INVALID_ARGUMENT");
  }
  // The flags are checked before the log is fetched, so a refusal costs no request.
  EXPECT_TRUE(Server().Requests().empty());
}

}  // namespace
}  // namespace quoll::commands::task_cmd
