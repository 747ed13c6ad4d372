// A task's console log, read once or followed by polling.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "commands/task/poll.hpp"
#include "json/codec.hpp"
#include "util/cancel.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;
using std::chrono::nanoseconds;

constexpr std::string_view kLabel = "quoll task logs";
constexpr std::string_view kPath = "/task/console/log";

struct LogsFlags {
  std::string taskID;
  bool follow = false;
  nanoseconds interval = std::chrono::seconds(2);
  nanoseconds timeout{0};
  bool raw = false;
  bool noRequestLog = false;
  bool untilDone = false;
  bool newOnly = false;
};

// The log read, as a call; `strict` returns a failed write of raw log text.
sh::Call LogCall(const LogsFlags& f, const sh::Body& body, bool strict) {
  sh::Output how = sh::Output::Envelope;
  if (f.raw) how = strict ? sh::Output::RawLogStrict : sh::Output::RawLog;
  return {.label = std::string(kLabel),
          .method = "POST",
          .path = std::string(kPath),
          .body = body,
          .options = {.NoRequestLog = f.noRequestLog},
          .output = how};
}

// A failed write means nobody reads any more: following ends at once.
[[nodiscard]] Status WriteOut(std::FILE* w, std::string_view text) {
  if (text.empty()) return {};
  return util::WriteAll(w, text);
}

// What following has printed so far, for --new-only.
class Printed {
 public:
  // The part of a fetched log not printed before. The log grows by appending;
  // one that no longer starts with the printed text comes back whole, after a
  // notice on the error stream.
  explicit Printed(std::FILE* notices) : notices_(notices) {}

  [[nodiscard]] Result<std::string> NewPart(std::string log, bool* rewritten = nullptr) {
    std::string out;
    if (rewritten != nullptr) *rewritten = false;
    if (log.starts_with(seen_)) {
      out = log.substr(seen_.size());
    } else {
      if (rewritten != nullptr) *rewritten = true;
      QUOLL_TRY(WriteOut(notices_,
                         "quoll: the log no longer starts with the text printed so far; "
                         "printing it whole\n"));
      out = log;
    }
    seen_ = std::move(log);
    return out;
  }

 private:
  std::FILE* notices_;
  std::string seen_;
};

class Follower {
 public:
  Follower(sh::Runtime& rt, const LogsFlags& f, const sh::Body& body)
      : rt_(rt), f_(f), body_(body), printed_(rt.io.err) {}

  // One log fetch, printed in the chosen form.
  [[nodiscard]] Status Fetch() {
    if (!f_.newOnly) {
      // Printed straight from the response text: a long log is not held twice.
      return sh::Send(rt_, LogCall(f_, body_, true));
    }
    sh::Fetched got = QUOLL_TRY(sh::Fetch(rt_, LogCall(f_, body_, true)));
    output::Envelope& env = got.env;
    if (!env.Success) {
      if (f_.raw) env.Data.reset();  // raw failures carry no data
      return sh::Present(rt_, env);
    }
    if (f_.raw) {
      // Raw output reads the payload's data member only.
      std::string text = sh::LogText(got.hadData && env.Data ? &*env.Data : nullptr);
      bool rewritten = false;
      std::string fresh = QUOLL_TRY(printed_.NewPart(std::move(text), &rewritten));
      // A log printed whole again starts on a line of its own.
      if (rewritten && !rawEndsLine_ && !fresh.empty()) fresh.insert(fresh.begin(), '\n');
      if (!fresh.empty()) rawEndsLine_ = fresh.back() == '\n';
      return WriteOut(rt_.io.out, fresh);
    }
    if (!env.Data) env.Data = json::Value();
    json::Value* member = sh::LogMember(*env.Data);
    if (member != nullptr) {
      std::string fresh = QUOLL_TRY(printed_.NewPart(member->as_string()));
      if (fresh.empty()) return {};
      *member = json::Value(std::move(fresh));
    } else {
      // No log text to cut: the data is printed when it differs from the last.
      std::string whole = QUOLL_TRY(printed_.NewPart(json::Encode(*env.Data)));
      if (whole.empty()) return {};
    }
    return sh::Present(rt_, env);
  }

  // Raw --new-only prints the log's bytes as they are; the output still ends
  // with a line feed.
  [[nodiscard]] Status Finish(Status st) {
    if (!rawEndsLine_) {
      rawEndsLine_ = true;
      Status w = WriteOut(rt_.io.out, "\n");
      if (st && !w) return w;
    }
    return st;
  }

 private:
  sh::Runtime& rt_;
  const LogsFlags& f_;
  const sh::Body& body_;
  Printed printed_;
  bool rawEndsLine_ = true;
};

// --until-done: after each log fetch the task's status is read; once the task has
// ended, the lines written meanwhile are fetched and following ends by its outcome.
class EndWatch {
 public:
  EndWatch(sh::Runtime& rt, const LogsFlags& f, Follower& follower)
      : rt_(rt),
        f_(f),
        follower_(follower),
        infoPath_("/task/info/" + sh::EscapePathSegment(f.taskID)),
        id_(util::TrimSpace(f.taskID)) {}

  // After a log fetch: nullopt while the task runs.
  [[nodiscard]] RoundEnd Check() {
    sh::Fetched info = QUOLL_TRY(sh::Fetch(rt_, {.label = std::string(kLabel),
                                                 .method = "GET",
                                                 .path = infoPath_,
                                                 .options = {.NoRequestLog = f_.noRequestLog}}));
    if (!info.env.Success) return sh::Present(rt_, info.env);
    const std::optional<int> status = TaskStatusOf(info.env.Data);
    if (!status) return EndUnexpected(rt_, std::move(info.env));
    const WaitOutcome outcome = JudgeStatus(done_, *status);
    if (outcome == WaitOutcome::Pending) {
      last_ = std::move(info.env);
      return std::nullopt;
    }
    QUOLL_TRY(follower_.Fetch());
    if (outcome == WaitOutcome::Reached) return Status{};
    return EndTaskOutcome(rt_, std::move(info.env), id_, done_, outcome);
  }

  [[nodiscard]] Status TimedOut() {
    return EndWaitTimeout(rt_, std::move(*last_), id_, "an end", f_.timeout);
  }

 private:
  sh::Runtime& rt_;
  const LogsFlags& f_;
  Follower& follower_;
  const WaitTarget done_;  // finished; failed and stopped end it as failures
  const std::string infoPath_;
  const std::string id_;
  std::optional<output::Envelope> last_;
};

[[nodiscard]] Status Follow(sh::Runtime& rt, const LogsFlags& f, const sh::Body& body) {
  const PollPlan plan{f.interval > nanoseconds::zero() ? f.interval : std::chrono::seconds(2),
                      f.timeout};
  Follower follower(rt, f, body);
  EndWatch watch(rt, f, follower);
  util::StopSignals signals;
  Status st = PollLoop(
      *rt.clock, rt.Cancellation(), plan,
      [&]() -> RoundEnd {
        QUOLL_TRY(follower.Fetch());
        if (f.untilDone) return watch.Check();
        return std::nullopt;
      },
      [&]() -> Status {
        if (f.untilDone) return watch.TimedOut();
        return {};
      });
  return follower.Finish(std::move(st));
}

}  // namespace

std::unique_ptr<cli::Command> newLogsCommand() {
  auto f = std::make_shared<LogsFlags>();
  auto cmd = sh::NewLeaf(
      {.use = "logs",
       .short_help = "Get task logs",
       .example = "  quoll task logs --task-id \"task_xxx\"\n"
                  "  quoll task logs --task-id \"task_xxx\" --follow --interval 2s --timeout 1m\n"
                  "  quoll task logs --task-id \"task_xxx\" --raw --no-request-log",
       .reads = true});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  cmd->BoolFlag(&f->follow, "follow", false, "follow log updates");
  cmd->DurationFlag(&f->interval, "interval", std::chrono::seconds(2),
                    "poll interval when --follow");
  // Shadows the global request timeout on this command.
  cmd->DurationFlag(&f->timeout, "timeout", nanoseconds::zero(),
                    "max follow time, 0 means no limit");
  cmd->BoolFlag(&f->raw, "raw", false,
                "output raw log content, no JSON envelope; the log is printed exactly as "
                "the server gives it, control characters included");
  cmd->BoolFlag(&f->noRequestLog, "no-request-log", false, "suppress request metadata on stderr");
  cmd->BoolFlag(&f->untilDone, "until-done", false,
                "with --follow: stop once the task is finished, failed or stopped, and exit by "
                "its outcome (combines with --new-only, --raw, --timeout)");
  cmd->BoolFlag(&f->newOnly, "new-only", false,
                "with --follow: print only log text not printed before (combines with "
                "--until-done, --raw)");
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    QUOLL_TRY(sh::RequireID(rt, kLabel, "task-id", f->taskID));
    if (!f->follow && (f->untilDone || f->newOnly)) {
      const char* name = f->untilDone ? "until-done" : "new-only";
      return sh::EmitLocalError(rt,
                                {.label = kLabel,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = std::string("--") + name + " works only with --follow",
                                 .hint = "add --follow",
                                 .input = json::Value(json::Object{{name, true}})});
    }
    // The id goes out as typed, surrounding blanks included.
    const sh::Body body = json::Value(json::Object{{"task_id", f->taskID}});
    if (!f->follow) return sh::Send(rt, LogCall(*f, body, false));
    return Follow(rt, *f, body);
  };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
