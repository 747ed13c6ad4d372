// A task's console log, read once or followed by polling.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "commands/task/poll.hpp"
#include "commands/task/window.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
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
  WindowFlags window;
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

// A keyed 64-bit hash of a text fed in pieces, the same however the text is split.
// Keyed per process from the system's random source, so a server cannot prepare a
// rewritten log that passes for the printed one; multiply-fold mixing of each
// 8-byte word, the length folded in at the end.
class TextHash {
 public:
  explicit TextHash(uint64_t key) : state_(key) {}

  void Add(std::string_view s) {
    size_ += s.size();
    if (fill_ > 0) {
      const size_t take = std::min(tail_.size() - fill_, s.size());
      std::memcpy(tail_.data() + fill_, s.data(), take);
      fill_ += take;
      s.remove_prefix(take);
      if (fill_ < tail_.size()) return;
      Mix(Load(tail_.data()));
      fill_ = 0;
    }
    for (; s.size() >= 8; s.remove_prefix(8)) Mix(Load(s.data()));
    std::memcpy(tail_.data(), s.data(), s.size());
    fill_ = s.size();
  }

  uint64_t Digest() const {
    uint64_t last = 0;
    std::memcpy(&last, tail_.data(), fill_);
    return Fold(Fold(state_ ^ last, kSize ^ size_), kEnd);
  }

 private:
  static constexpr uint64_t kWord = 0x9E3779B97F4A7C15ULL;
  static constexpr uint64_t kSize = 0xC2B2AE3D27D4EB4FULL;
  static constexpr uint64_t kEnd = 0x165667B19E3779F9ULL;

  static uint64_t Load(const char* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static uint64_t Fold(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }
  void Mix(uint64_t w) { state_ = Fold(state_ ^ w, kWord); }

  uint64_t state_;
  uint64_t size_ = 0;
  std::array<char, 8> tail_{};
  size_t fill_ = 0;
};

// What following has printed so far, for --new-only: its length and hash, never
// the text, so a long log is held once (in the response) however often it is read.
class Printed {
 public:
  // Where a fetched text's new part starts.
  struct Cut {
    bool rewritten = false;  // the text no longer starts with the printed text
    size_t from = 0;         // bytes at its start that were printed before
    size_t size = 0;         // its whole length
    size_t rawFrom = 0;      // where those bytes end in the text the pieces came from
  };

  // notices: where a rewritten log is announced; nullptr: nowhere.
  explicit Printed(sh::Outcomes* notices)
      : notices_(notices),
        key_(std::random_device()() | (uint64_t{std::random_device()()} << 32)),
        digest_(TextHash(key_).Digest()) {}

  // One text read piece by piece. Add gives each piece with where its bytes end in
  // the text they were decoded from, and whether they are those bytes unchanged.
  class Reader {
   public:
    Reader(const Printed& p, size_t start) : p_(p), hash_(p.key_), rawFrom_(start) {
      if (p.size_ == 0) checked_ = matched_ = true;
    }

    void Add(std::string_view piece, size_t rawEnd, bool verbatim) {
      if (!checked_ && count_ + piece.size() >= p_.size_) {
        const size_t k = p_.size_ - count_;
        checked_ = true;
        // A printed text ends between characters; one that stops inside this
        // piece's character cannot be its start.
        if (k == piece.size() || verbatim) {
          hash_.Add(piece.substr(0, k));
          count_ += k;
          piece.remove_prefix(k);
          matched_ = hash_.Digest() == p_.digest_;
          rawFrom_ = rawEnd - piece.size();
        }
      }
      hash_.Add(piece);
      count_ += piece.size();
    }

   private:
    friend class Printed;
    const Printed& p_;
    TextHash hash_;
    size_t count_ = 0;
    size_t rawFrom_;
    bool checked_ = false;
    bool matched_ = false;
  };

  // The part of the read text not printed before, which becomes the printed text.
  // The log grows by appending; one that no longer starts with the printed text
  // comes back whole, after a notice on standard error.
  [[nodiscard]] Result<Cut> Take(const Reader& r, size_t start) {
    Cut cut{!r.matched_, r.matched_ ? size_ : 0, r.count_, r.matched_ ? r.rawFrom_ : start};
    size_ = r.count_;
    digest_ = r.hash_.Digest();
    if (cut.rewritten && notices_ != nullptr) {
      QUOLL_TRY(notices_->OnRemark(
          "the log no longer starts with the text printed so far; printing it whole"));
    }
    return cut;
  }

  // A text held whole.
  [[nodiscard]] Result<Cut> Take(std::string_view text) {
    Reader r(*this, 0);
    r.Add(text, text.size(), true);
    return Take(r, 0);
  }

 private:
  sh::Outcomes* notices_;
  uint64_t key_;
  size_t size_ = 0;
  uint64_t digest_;
};

// The decoded bytes that end a log text read as a tree and stand for a character
// the round cut (see json::RawIncompleteTail), found in the response text.
size_t HeldBack(std::string_view body) {
  json::RawIndex index;
  if (!json::IndexRaw(body, index)) return 0;
  const json::RawValue root = json::RawRoot(body, index);
  std::optional<json::RawValue> data = json::RawFind(root, "data");
  if (!data) data = root;
  const std::optional<json::RawValue> member = data ? sh::RawLogMember(*data) : std::nullopt;
  return member ? json::RawIncompleteTail(*member).decoded : 0;
}

class Follower {
 public:
  Follower(sh::Runtime& rt, const LogsFlags& f, const sh::Body& body,
           const std::optional<LogWindow>& window)
      : rt_(rt),
        f_(f),
        body_(body),
        deltas_(rt.Outcome().WantsLogDeltas()),
        printed_(&rt.Outcome()),
        reported_(nullptr) {
    if (window) window_.emplace(rt, *window, f.raw);
  }

  // One log fetch, printed in the chosen form.
  [[nodiscard]] Status Fetch() {
    sh::Call call = LogCall(f_, body_, true);
    if (window_) return window_->Fetch(call);
    // Printed straight from the response text: a long log is not held twice.
    if (!f_.newOnly && !deltas_) return sh::Send(rt_, call);
    // What was given is tracked by the platform's text as it came: a key masked
    // in a later round would make the text's growth read as a rewrite. The
    // outcomes mask every delta and envelope as it leaves.
    call.MaskedOnLeaving = deltas_;
    client::Result res = QUOLL_TRY(sh::FetchResult(rt_, call));
    if (!sh::Succeeded(res)) return sh::PresentResult(rt_, call, res);
    if (!f_.newOnly) {
      QUOLL_TRY(ReportDelta(res));
      return sh::PresentResult(rt_, call, res);
    }
    // What an earlier round held back is now in this text, or gone with a rewrite.
    heldRaw_.clear();
    heldEnv_.reset();
    // Read before the decision, which lets the text go once it decoded it.
    const size_t held = res.Raw ? 0 : HeldBack(res.RawBody);
    sh::Decision d = sh::Decide(res);
    // The log text as a string of the response text: cut there, never copied.
    std::optional<json::RawValue> data = d.rawData;
    if (f_.raw && !d.hadData) data.reset();  // raw output reads the data member only
    if (auto member = data ? sh::RawLogMember(*data) : std::nullopt) {
      // A character the round cut is held back until a later round completes it;
      // a follow that ends first prints it as decoded (see Finish).
      const json::RawCutTail tail = json::RawIncompleteTail(*member);
      if (tail.decoded > 0) {
        json::RawValue rest = *member;
        rest.pos = tail.end - 1;
        json::RawStringBytes(rest, [&](std::string_view piece) { heldRaw_ += piece; });
      }
      const std::span<char> body(res.RawBody.data(), res.RawBody.size());
      json::RawEndString(body, member->pos, tail.end);
      const size_t start = member->pos + 1;
      const Printed::Cut cut = QUOLL_TRY(printed_.Take(Read(printed_, res, *member), start));
      Status st;
      if (cut.from < cut.size) {
        json::RawValue fresh = *member;
        fresh.pos = json::RawCutString(body, member->pos, cut.rawFrom);
        if (deltas_) ReportText(fresh, 0, cut.rewritten);
        if (f_.raw) {
          st = WriteRaw(cut, [&](const auto& put) { json::RawStringBytes(fresh, put); });
        } else {
          sh::Decision round = d;
          if (round.rawData->pos == member->pos) round.rawData->pos = fresh.pos;
          st = sh::Present(rt_, sh::EnvelopeOf(rt_, call, res, std::move(round)));
        }
        member->pos = fresh.pos;
      }
      if (st && !f_.raw && !heldRaw_.empty()) {
        // The envelope the held part would print in: this one's, its log that part.
        const size_t pos = member->pos;
        member->pos = json::RawCutString(body, pos, tail.end);
        if (d.rawData->pos == pos) d.rawData->pos = member->pos;
        d.data = json::RawDecode(*d.rawData);
        d.rawData.reset();
        *sh::LogMember(*d.data) = json::Value(heldRaw_);
        heldEnv_ = sh::EnvelopeOf(rt_, call, res, std::move(d));
      }
      return st;
    }
    if (f_.raw) {
      std::string text;
      if (d.hadData && d.rawData) {
        // Held whole: data that is not a log string is printed as compact JSON.
        const json::Value v = json::RawDecode(*d.rawData);
        text = sh::LogText(&v);
      } else if (d.hadData && d.data) {
        text = sh::LogText(&*d.data);
      }
      const Printed::Cut cut = QUOLL_TRY(printed_.Take(text));
      Delta(std::string_view(text).substr(cut.from), cut.rewritten);
      return WriteRaw(cut, [&](const auto& put) { put(std::string_view(text).substr(cut.from)); });
    }
    if (d.rawData) {
      // Data of another shape: printed when it differs from the last.
      const Printed::Cut cut = QUOLL_TRY(printed_.Take(json::Encode(json::RawDecode(*d.rawData))));
      if (cut.from == cut.size) return {};
      return sh::Present(rt_, sh::EnvelopeOf(rt_, call, res, std::move(d)));
    }
    // A decoded response (the output reads the tree, or no payload at all).
    if (!d.data) d.data = json::Value();
    if (json::Value* member = sh::LogMember(*d.data)) {
      std::string_view text = member->as_string();
      const size_t keep = text.size() - std::min(text.size(), held);
      const std::string_view tail = text.substr(keep);
      text = text.substr(0, keep);
      const Printed::Cut cut = QUOLL_TRY(printed_.Take(text));
      std::string fresh(text.substr(cut.from));
      if (!tail.empty()) {
        // The envelope the held part would print in (see Finish).
        heldRaw_ = tail;
        *member = json::Value(heldRaw_);
        sh::Decision later = d;
        heldEnv_ = sh::EnvelopeOf(rt_, call, res, std::move(later));
      }
      if (cut.from == cut.size) return {};
      *member = json::Value(std::move(fresh));
      Delta(member->as_string(), cut.rewritten);
    } else {
      const Printed::Cut cut = QUOLL_TRY(printed_.Take(json::Encode(*d.data)));
      if (cut.from == cut.size) return {};
    }
    return sh::Present(rt_, sh::EnvelopeOf(rt_, call, res, std::move(d)));
  }

  // Raw --new-only prints the log's bytes as they are; the output still ends
  // with a line feed. However following ends, a character the last round cut and
  // no round completed is printed as a single read of that log prints it.
  [[nodiscard]] Status Finish(Status st) {
    if (window_ && st) st = window_->Finish();
    Status held;
    if (heldEnv_) {
      held = sh::Present(rt_, *heldEnv_);
    } else if (f_.raw && !heldRaw_.empty()) {
      held = rt_.Outcome().OnText(heldRaw_, heldRaw_.back() == '\n');
      rawEndsLine_ = heldRaw_.back() == '\n';
    }
    if (held && (heldEnv_ || f_.raw)) Delta(heldRaw_, false);
    heldEnv_.reset();
    heldRaw_.clear();
    if (st && !held) st = std::move(held);
    if (!rawEndsLine_) {
      rawEndsLine_ = true;
      Status w = rt_.Outcome().OnText("\n", true);
      if (st && !w) return w;
    }
    return st;
  }

 private:
  // The pieces of a log string of res, read into p's reader.
  static Printed::Reader Read(const Printed& p, const client::Result& res,
                              const json::RawValue& member) {
    Printed::Reader reader(p, member.pos + 1);
    json::RawStringPieces(member, [&](std::string_view piece, size_t rawEnd) {
      const bool verbatim = piece.data() >= res.RawBody.data() &&
                            piece.data() < res.RawBody.data() + res.RawBody.size();
      reader.Add(piece, rawEnd, verbatim);
    });
    return reader;
  }

  // Log text told in pieces of at most kDeltaPiece bytes, each ending between
  // characters: a round's text of many megabytes is never copied whole. again:
  // the text is the whole log again, which was rewritten.
  static constexpr size_t kDeltaPiece = size_t{64} * 1024;
  void Delta(std::string_view text, bool again) {
    if (!deltas_) return;
    while (!text.empty()) {
      size_t n = std::min(kDeltaPiece, text.size());
      while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      if (n == 0) n = std::min(kDeltaPiece, text.size());
      rt_.Outcome().OnLogDelta(std::string(text.substr(0, n)), again);
      again = false;
      text.remove_prefix(n);
    }
  }

  // The log string's text past its first `skip` bytes. Its pieces end between
  // characters; short ones are joined, long ones told as they lie.
  void ReportText(const json::RawValue& text, size_t skip, bool again) {
    std::string joined;
    auto tell = [&](std::string_view t) {
      Delta(t, again);
      again = false;
    };
    json::RawStringBytes(text, [&](std::string_view piece) {
      const size_t drop = std::min(skip, piece.size());
      skip -= drop;
      piece.remove_prefix(drop);
      if (joined.size() + piece.size() < kDeltaPiece) {
        joined.append(piece);
        return;
      }
      if (!joined.empty()) tell(joined);
      joined.clear();
      if (piece.size() < kDeltaPiece) {
        joined.append(piece);
      } else {
        tell(piece);
      }
    });
    if (!joined.empty()) tell(joined);
  }

  // Without --new-only every round prints the whole log; whoever asked for
  // deltas hears the part no earlier round had, by the same log-member rule as
  // the printing, and the response stays as it is for the printing.
  [[nodiscard]] Status ReportDelta(const client::Result& res) {
    if (res.Raw) {
      const json::RawValue root = json::RawRoot(res.RawBody, *res.Raw);
      if (!root.is_object()) return {};
      auto data = json::RawFind(root, "data");
      if (f_.raw && !data) return {};  // raw output reads the data member only
      const auto member = sh::RawLogMember(data ? *data : root);
      if (!member) return {};
      const Printed::Cut cut = QUOLL_TRY(reported_.Take(Read(reported_, res, *member), 0));
      if (cut.from < cut.size) ReportText(*member, cut.from, cut.rewritten);
      return {};
    }
    if (!res.Payload) return {};
    const json::Value* data = res.Payload->find("data");
    if (f_.raw && data == nullptr) return {};
    const json::Value* member = sh::LogMember(data != nullptr ? *data : *res.Payload);
    if (member == nullptr) return {};
    const Printed::Cut cut = QUOLL_TRY(reported_.Take(member->as_string()));
    Delta(std::string_view(member->as_string()).substr(cut.from), cut.rewritten);
    return {};
  }

  // Raw --new-only output of one fetch: the new part, which `stream` hands to its
  // argument piece by piece. A log printed whole again starts on a line of its own.
  template <class Stream>
  [[nodiscard]] Status WriteRaw(const Printed::Cut& cut, Stream&& stream) {
    if (cut.from == cut.size) return {};
    sh::Outcomes& out = rt_.Outcome();
    Status st;
    if (cut.rewritten && !rawEndsLine_) st = out.OnText("\n", false);
    stream([&](std::string_view piece) {
      if (!st || piece.empty()) return;
      st = out.OnText(piece, false);
      rawEndsLine_ = piece.back() == '\n';
    });
    if (st) st = out.OnText("", true);
    return st;
  }

  sh::Runtime& rt_;
  const LogsFlags& f_;
  const sh::Body& body_;
  const bool deltas_;
  Printed printed_;   // what --new-only printed
  Printed reported_;  // what the deltas told, without --new-only
  std::optional<WindowFollow> window_;
  bool rawEndsLine_ = true;
  // A character the last round cut, as a single read decodes it, and for
  // envelopes the envelope it would print in.
  std::string heldRaw_;
  std::optional<output::Envelope> heldEnv_;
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

[[nodiscard]] Status Follow(sh::Runtime& rt, const LogsFlags& f, const sh::Body& body,
                            const std::optional<LogWindow>& window) {
  const PollPlan plan{f.interval > nanoseconds::zero() ? f.interval : std::chrono::seconds(2),
                      f.timeout};
  Follower follower(rt, f, body, window);
  EndWatch watch(rt, f, follower);
  util::StopSignals signals;
  Status st = PollLoop(
      *rt.clock, rt.Cancellation(), plan,
      [&](std::optional<util::Clock::Steady>) -> RoundEnd {
        // Each round of a whole-log follow reports its envelope (or fails), so
        // the last one is let go before the next answer is held.
        if (!f.newOnly && !window) rt.Outcome().OnRoundStart();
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
                  "  quoll task logs --task-id \"task_xxx\" --raw --no-request-log\n"
                  "  quoll task logs --task-id \"task_xxx\" --raw --tail 100\n"
                  "  quoll task logs --task-id \"task_xxx\" --raw --grep 'reward=' -C 1",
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
  AddWindowFlags(*cmd, f->window);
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
    const std::optional<LogWindow> window =
        QUOLL_TRY(ReadWindowFlags(rt, kLabel, self, f->window, f->follow));
    const sh::Body body = json::Value(json::Object{{"task_id", f->taskID}});
    if (!f->follow && window) return SendLogWindow(rt, LogCall(*f, body, false), *window, f->raw);
    if (!f->follow) return sh::Send(rt, LogCall(*f, body, false));
    return Follow(rt, *f, body, window);
  };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
