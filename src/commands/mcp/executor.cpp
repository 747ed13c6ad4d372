#include "commands/mcp/executor.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "auth/store.hpp"
#include "commands/root.hpp"
#include "commands/shared/runtime.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

// A FILE* whose bytes end up in a string; each write is also shown to an
// observer, which sees everything written so far.
class Capture {
 public:
  using Observer = std::function<void(const std::string& all)>;
  explicit Capture(Observer observe = {}) : observe_(std::move(observe)) {
    cookie_io_functions_t io{};
    io.write = &Capture::Write;
    f_ = ::fopencookie(this, "w", io);
  }
  ~Capture() {
    if (f_ != nullptr) std::fclose(f_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() const { return f_; }
  std::string Take() {
    if (f_ != nullptr) std::fflush(f_);
    return std::move(data_);
  }

 private:
  static ssize_t Write(void* self, const char* buf, size_t n) {
    auto* c = static_cast<Capture*>(self);
    c->data_.append(buf, n);
    if (c->observe_) c->observe_(c->data_);
    return static_cast<ssize_t>(n);
  }

  Observer observe_;
  std::string data_;
  std::FILE* f_ = nullptr;
};

// Hands each complete piece of a growing text to fn once: lines, or (for the
// envelopes a follow prints) whole JSON documents.
class Pieces {
 public:
  enum class Kind { Lines, Documents };
  Pieces(Kind kind, std::function<void(std::string_view)> fn) : kind_(kind), fn_(std::move(fn)) {}

  void operator()(const std::string& all) {
    if (!fn_) return;
    std::string_view rest = std::string_view(all).substr(done_);
    if (kind_ == Kind::Lines) {
      size_t nl;
      while ((nl = rest.find('\n')) != std::string_view::npos) {
        fn_(rest.substr(0, nl));
        done_ += nl + 1;
        rest.remove_prefix(nl + 1);
      }
      return;
    }
    // An indented envelope ends with a closing brace alone on its line. A call
    // that prints one envelope reports no progress: the first is held until a
    // second one shows the command prints one per round.
    size_t end;
    while ((end = rest.find("\n}\n")) != std::string_view::npos) {
      std::string_view doc = rest.substr(0, end + 2);
      if (count_++ == 0) {
        first_ = std::string(doc);
      } else {
        if (count_ == 2) fn_(first_);
        fn_(doc);
      }
      done_ += end + 3;
      rest.remove_prefix(end + 3);
    }
  }

 private:
  Kind kind_;
  std::function<void(std::string_view)> fn_;
  size_t done_ = 0;
  size_t count_ = 0;
  std::string first_;
};

bool NeverTerminal(int) { return false; }

thread_local bool insideCall = false;

struct InsideGuard {
  InsideGuard() { insideCall = true; }
  ~InsideGuard() { insideCall = false; }
  InsideGuard(const InsideGuard&) = delete;
  InsideGuard& operator=(const InsideGuard&) = delete;
};

}  // namespace

bool InsideCall() { return insideCall; }

Executor::Executor(cli::Args globals) : globals_(std::move(globals)) {}

CallOutcome Executor::Run(const cli::Args& words, const CallOptions& opts) {
  InsideGuard inside;
  Pieces envelopes(Pieces::Kind::Documents, opts.progress);
  Pieces changes(Pieces::Kind::Lines, opts.progress);
  Capture out([&](const std::string& all) { envelopes(all); });
  Capture err;
  std::optional<Capture> progress;
  if (opts.progress) progress.emplace([&](const std::string& all) { changes(all); });
  CallOutcome outcome;
  if (out.file() == nullptr || err.file() == nullptr) {
    outcome.exit_status = 1;
    outcome.err = "cannot capture the command's output\n";
    return outcome;
  }
  cli::Args args = globals_;
  args.insert(args.end(), words.begin(), words.end());
  // The call's own keyring store: its time budget is this call's.
  auth::Store keyring;
  CallSetup setup;
  // No call reads this process's standard input: it carries the protocol or
  // the batch lines, and nobody at a terminal is asked anything.
  setup.io = {.in = -1, .out = out.file(), .isTerminal = &NeverTerminal, .err = err.file()};
  setup.prepare = [&](shared::Runtime& rt) {
    rt.ConsentArgument = opts.consent_argument;
    rt.keyring = &keyring;
    if (progress) rt.Progress = progress->file();
    if (opts.cancel != nullptr) rt.cancel = opts.cancel;
    rt.Connections = connections_;
  };
  Status st = ExecuteCall(args, setup);
  if (!st) {
    if (auto code = st.error().exit_code()) {
      outcome.exit_status = *code;
    } else {
      std::string line = util::EscapeForTerminal(st.error().text()) + "\n";
      std::fwrite(line.data(), 1, line.size(), err.file());
      outcome.exit_status = 1;
    }
  }
  outcome.out = out.Take();
  outcome.err = err.Take();
  return outcome;
}

cli::Args PassedGlobalFlags(const cli::Command& runner) {
  static constexpr const char* kPassed[] = {"profile", "base-url", "api-key",
                                            "timeout", "retry",    "concurrency",
                                            "debug",   "log-file", "dry-run"};
  cli::Args out;
  for (const char* name : kPassed) {
    const cli::Flag* f = runner.LookupFlag(name);
    if (f == nullptr || !f->persistent || !f->changed) continue;
    std::string value;
    if (f->str != nullptr) value = *f->str;
    if (f->i64 != nullptr) value = std::to_string(*f->i64);
    if (f->boolean != nullptr) value = *f->boolean ? "true" : "false";
    out.push_back("--" + f->name + "=" + value);
  }
  return out;
}

}  // namespace quoll::commands::mcp
