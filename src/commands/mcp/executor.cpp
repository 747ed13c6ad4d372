#include "commands/mcp/executor.hpp"

#include <cstdio>
#include <cstdlib>

#include "commands/root.hpp"
#include "commands/shared/runtime.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

// A FILE* whose bytes end up in a string.
class Capture {
 public:
  Capture() : f_(::open_memstream(&buf_, &len_)) {}
  ~Capture() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() const { return f_; }
  std::string Take() {
    if (f_ == nullptr) return {};
    std::fflush(f_);
    return {buf_, len_};
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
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
  std::lock_guard<std::mutex> lock(mu_);
  InsideGuard inside;
  Capture out;
  Capture err;
  CallOutcome outcome;
  if (out.file() == nullptr || err.file() == nullptr) {
    outcome.exit_status = 1;
    outcome.err = "cannot capture the command's output\n";
    return outcome;
  }
  cli::Args args = globals_;
  args.insert(args.end(), words.begin(), words.end());
  CallSetup setup;
  setup.prepare = [&](shared::Runtime& rt) {
    // No call reads this process's standard input: it carries the protocol or
    // the batch lines, and nobody at a terminal is asked anything.
    rt.io.in = -1;
    rt.io.isTerminal = &NeverTerminal;
    rt.io.out = out.file();
    rt.io.err = err.file();
    rt.ConsentArgument = opts.consent_argument;
  };
  Status st = ExecuteCall(args, setup, out.file(), err.file());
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
