#include "commands/runner/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "auth/store.hpp"
#include "client/client.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/settings.hpp"
#include "json/raw.hpp"
#include "output/output.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"
#include "util/window.hpp"
#include "util/write.hpp"

namespace quoll::commands {

Status RunTree(cli::Command& root, const cli::Args& args, const CallSetup& setup,
               shared::Outcomes& outcomes) {
  Status st = cli::Execute(root, args, setup.texts ? setup.texts : cli::WriteTo(setup.io.out),
                           setup.io.err);
  if (st || st.error().exit_code() || st.error().Is(util::kClosedPipe)) return st;
  // An id typed without its flag is an invalid argument (exit 2), reported like
  // the parser's other findings, before anything is read or sent.
  const int status = st.error().Is(cli::kUnexpectedArgument) ? 2 : 1;
  const output::ErrorCode code = st.error().Is(kSettingsFailure)
                                     ? output::ErrorCode::ClientConfigError
                                     : output::ErrorCode::InvalidArgument;
  outcomes.OnPlainFailure(status, code, st.error().text());
  return std::unexpected(Error::Exit(status));
}

namespace runner {
namespace {

// The key is masked by the rule beside shared::ConcealKeys, and only in what
// may carry what the platform sent: what quoll writes itself (the command,
// method, profile, endpoint, error code) and the caller's own input echoed
// back are never rewritten.
void Conceal(std::string& s, const std::vector<std::string>& keys) { shared::ConcealKeys(s, keys); }
// whole: where the strings a short key masked whole are counted.
void Conceal(json::Value& v, const std::vector<std::string>& keys, size_t* whole = nullptr) {
  shared::ConcealKeys(v, keys, whole);
}

void Conceal(output::Envelope& env, const std::vector<std::string>& keys, size_t* whole) {
  if (env.Data) Conceal(*env.Data, keys, whole);
  for (std::string* s : {&env.Meta.TraceID, &env.Meta.RequestID}) Conceal(*s, keys);
  if (output::ErrorInfo* e = env.Error ? &*env.Error : nullptr) {
    for (std::string* s : {&e->Message, &e->MessageEn, &e->Detail, &e->Hint}) Conceal(*s, keys);
  }
}

// A call's outcomes, kept as values: the last envelope (a follow's earlier
// rounds are let go), the text, a plain failure; status changes and log deltas
// are handed on as they come.
class Kept final : public shared::Outcomes {
 public:
  Kept(CallResult& result, const CallOptions& opts) : result_(result), opts_(opts) {}

  // The call's runtime, once its pre-run made it: the keys to conceal are its.
  void Attach(const shared::Runtime* rt) { rt_ = rt; }
  // A key so short that it is a common word masks platform values that merely
  // equal it: the caller is told, or a "****" would read as the platform's.
  void NoticeShortKeyMasks() {
    // An answer masked as it arrived counts there; a follow's, masked here
    // as it leaves, counts here (a string once masked is not counted again).
    const size_t n = (rt_ != nullptr ? rt_->ShortKeyMasks.load() : 0) + masked_;
    if (n == 0) return;
    result_.notices.push_back(
        util::Itoa(static_cast<int64_t>(n)) + (n == 1 ? " string" : " strings") +
        " of the platform's answers equal the API key, which is shorter than " +
        util::Itoa(static_cast<int64_t>(shared::kRealKeyLength)) +
        " characters, and are shown as ****: such a value may be the "
        "platform's own");
  }

  Status OnEnvelope(const output::Envelope& env, output::Rendering) override {
    // The earlier round is let go before this one is copied.
    LetGo();
    output::Envelope& kept = result_.envelope.emplace();
    kept.Success = env.Success;
    if (env.RawData) {
      kept.Data = json::RawDecode(*env.RawData);
    } else {
      kept.Data = env.Data;
    }
    kept.Meta = env.Meta;
    kept.Error = env.Error;
    if (opts_.gather_log > 0 && kept.Success && kept.Data) {
      // A gathered follow's rounds told their text as deltas: the envelope
      // keeps its shape, Settle gives it the text.
      if (json::Value* member = shared::LogMember(*kept.Data)) *member = json::Value(std::string());
    }
    if (auto keys = Keys(); !keys.empty()) Conceal(kept, keys, &masked_);
    if (env.Success) return {};
    return std::unexpected(output::ExitError(output::ExitStatusOf(env)));
  }
  Status OnAnswer(const output::Envelope& env, output::Rendering how,
                  client::Result& answer) override {
    const bool reads = env.RawData && answer.Raw && env.RawData->index == &*answer.Raw &&
                       env.RawData->text.data() == answer.RawBody.data();
    if (!reads) return OnEnvelope(env, how);
    LetGo();
    // The answer is kept as it came, not copied: a follow's log of many
    // megabytes is held once. Its data is read once the call has ended (Settle).
    answer_.emplace(std::move(answer));
    output::Envelope& kept = result_.envelope.emplace();
    kept.Success = env.Success;
    json::RawValue data = *env.RawData;
    data.text = answer_->RawBody.view();
    data.index = &*answer_->Raw;
    kept.RawData = data;
    kept.Meta = env.Meta;
    kept.Error = env.Error;
    if (auto keys = Keys(); !keys.empty()) Conceal(kept, keys, &masked_);
    if (env.Success) return {};
    return std::unexpected(output::ExitError(output::ExitStatusOf(env)));
  }
  void OnRoundStart() override {
    LetGo();
    // The strings a short key masked are counted in the answer given, the last
    // round's: earlier rounds' answers are let go.
    if (rt_ != nullptr) rt_->ShortKeyMasks = 0;
  }
  // The kept answer's data as a tree; the answer is let go. A gathered follow's
  // text goes into its last envelope.
  void Settle() {
    // The follow has ended: what it held back is given now.
    GiveHeld();
    SettleAnswer();
    if (!result_.envelope) return;
    output::Envelope& kept = *result_.envelope;
    json::Value* member = kept.Success && kept.Data ? shared::LogMember(*kept.Data) : nullptr;
    if (member == nullptr) return;
    if (opts_.gather_log > 0 && gatheredSize_ > 0) {
      WindowOf(kept, *member, gathered_, gatheredSize_, opts_.gather_log);
      gathered_.clear();
    } else if (opts_.log_window > 0 && opts_.gather_log == 0 && member->is_string() &&
               member->as_string().size() > opts_.log_window) {
      // A whole-log follow answers as a plain read of its last round's log would.
      const std::string text = std::move(member->as_string());
      WindowOf(kept, *member, text, text.size(), opts_.log_window);
    }
  }
  // The log member becomes the first window of `text`, whose whole length is
  // `size`; meta.window says where the rest starts.
  static void WindowOf(output::Envelope& kept, json::Value& member, std::string_view text,
                       uint64_t size, uint64_t window) {
    util::WindowSpec spec;
    spec.max_bytes = window;
    util::Window w = util::CutWindow(text, spec);
    kept.Meta.Window =
        json::Object{{"offset", json::Value(static_cast<int64_t>(w.offset))},
                     {"next_offset", json::Value(static_cast<int64_t>(w.next_offset))},
                     {"truncated", w.next_offset < size},
                     {"size", json::Value(static_cast<int64_t>(size))}};
    member = json::Value(std::move(w.text));
  }
  void SettleAnswer() {
    if (!answer_) return;
    output::Envelope& kept = *result_.envelope;
    kept.Data = json::RawDecode(*kept.RawData);
    kept.RawData.reset();
    // Its pages go back now: the tree is what the call answers with.
    answer_->RawBody.Drop();
    answer_.reset();
    if (auto keys = Keys(); !keys.empty()) Conceal(*kept.Data, keys, &masked_);
  }
  Status OnText(std::string_view text, bool) override {
    // Concealed once the call has ended: a key may span two pieces.
    result_.text.append(text);
    return {};
  }
  void OnPlainFailure(int, output::ErrorCode code, std::string_view message) override {
    result_.plain = CallResult::Plain{code, std::string(message)};
    Shown(result_.plain->message);
  }
  Status OnStatus(std::string_view line) override {
    while (line.ends_with('\n')) line.remove_suffix(1);
    if (opts_.on_status) opts_.on_status(Shown(std::string(line)));
    return {};
  }
  void OnNotice(std::string_view text, shared::NoticeFor) override {
    // Concealed once the call has ended, when every key it used is known.
    result_.notices.emplace_back(text);
  }
  Status OnRemark(std::string_view text) override {
    // Said once however many rounds see it.
    if (std::find(result_.notices.begin(), result_.notices.end(), text) == result_.notices.end()) {
      result_.notices.emplace_back(text);
    }
    return {};
  }
  bool WantsLogDeltas() const override {
    return static_cast<bool>(opts_.on_log_delta) || opts_.gather_log > 0;
  }
  void OnLogDelta(std::string&& text, bool again) override {
    // A rewritten log comes whole: what the old one held back is given first,
    // as the end of a follow gives it.
    if (again) GiveHeld();
    if (!held_.empty()) {
      text.insert(0, held_);
      held_.clear();
    }
    // A round that ends inside a key (a log still being written) would show the
    // key's start now and the rest, past its mask, next round: an end that may
    // start a key waits for the next round's text.
    const size_t keep = KeyStartAtEnd(text);
    held_.assign(text, text.size() - keep, keep);
    text.resize(text.size() - keep);
    Give(std::move(text));
  }

 private:
  // The longest end of `text` shorter than a key of real length that the key
  // starts with, also once the characters nobody sees are dropped (the masking
  // reads a key split by one as whole).
  size_t KeyStartAtEnd(std::string_view text) const {
    size_t longest = 0;
    for (const std::string& key : Keys()) {
      if (key.size() < shared::kRealKeyLength) continue;
      for (size_t n = std::min(text.size(), key.size() - 1); n > longest; --n) {
        if (text.ends_with(std::string_view(key).substr(0, n))) {
          longest = n;
          break;
        }
      }
      // A few unseen characters per key character at most are looked through.
      const std::string_view tail =
          text.substr(text.size() - std::min(text.size(), key.size() * 16));
      if (!util::HasUnseen(tail)) continue;
      for (size_t at = 0; at < tail.size() && tail.size() - at > longest; ++at) {
        if ((static_cast<unsigned char>(tail[at]) & 0xC0) == 0x80) continue;
        const std::string read = util::MakeInert(tail.substr(at));
        if (!read.empty() && read.size() < key.size() && key.starts_with(read)) {
          longest = tail.size() - at;
          break;
        }
      }
    }
    return longest;
  }
  void GiveHeld() {
    if (held_.empty()) return;
    std::string text = std::move(held_);
    held_.clear();
    Give(std::move(text));
  }
  // Log text given to the caller, its keys masked; in pieces of at most the
  // call's log window, so that no one message is larger than an answer.
  void Give(std::string&& text) {
    if (text.empty()) return;
    Shown(text);
    if (opts_.gather_log > 0) {
      // Held up to the window and a byte past it (which says more follows):
      // memory stays that of the window however long the log.
      const uint64_t room = opts_.gather_log + 1;
      if (gathered_.size() < room) {
        gathered_.append(text, 0, std::min<uint64_t>(room - gathered_.size(), text.size()));
      }
      gatheredSize_ += text.size();
    }
    if (!opts_.on_log_delta) return;
    const uint64_t window = opts_.log_window > 0 ? opts_.log_window : opts_.gather_log;
    if (window == 0 || text.size() <= window) {
      // Let go once handed on: a round's text may be the whole log.
      opts_.on_log_delta(std::move(text));
      return;
    }
    for (std::string_view rest = text; !rest.empty();) {
      size_t n = std::min<size_t>(window, rest.size());
      // A piece ends between characters.
      while (n < rest.size() && n > 0 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
      if (n == 0) n = std::min<size_t>(window, rest.size());
      opts_.on_log_delta(std::string(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
  }

 public:
  // The text with the call's keys concealed, when asked for.
  const std::string& Shown(std::string&& s) {
    shown_ = std::move(s);
    return Shown(shown_);
  }
  const std::string& Shown(std::string& s) const {
    if (auto keys = Keys(); !keys.empty()) Conceal(s, keys);
    return s;
  }

 private:
  void LetGo() {
    result_.envelope.reset();
    answer_.reset();
    masked_ = 0;
  }
  std::vector<std::string> Keys() const {
    if (!opts_.conceal_key || rt_ == nullptr) return {};
    return rt_->KeysToConceal();
  }

  CallResult& result_;
  const CallOptions& opts_;
  const shared::Runtime* rt_ = nullptr;
  std::string shown_;
  std::optional<client::Result> answer_;  // what the kept envelope's RawData reads
  size_t masked_ = 0;                     // strings of kept answers a short key masked whole
  std::string held_;                      // log text that may start a key, not given yet
  std::string gathered_;                  // the start of a gathered follow's text
  uint64_t gatheredSize_ = 0;             // and its whole length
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

Runner::Runner(cli::Args globals, TreeFactory tree, std::FILE* err)
    : globals_(std::move(globals)), tree_(std::move(tree)), err_(err) {}

CallResult Runner::Run(const cli::Args& words, const CallOptions& opts) {
  InsideGuard inside;
  CallResult result;
  Kept kept(result, opts);
  cli::Args args = globals_;
  args.insert(args.end(), words.begin(), words.end());
  // The call's own keyring store: its time budget is this call's.
  auth::Store keyring;
  CallSetup setup;
  // No call reads this process's standard input: it carries the protocol or
  // the batch lines, and nobody at a terminal is asked anything. Nor does a
  // call write on a stream: what it says, help texts included, comes as values
  // (out names the error stream only for the terminal tests, which say no).
  setup.io = {.in = -1, .out = err_, .isTerminal = &NeverTerminal, .err = err_};
  setup.outcomes = &kept;
  setup.texts = [&kept](std::string_view text) { return kept.OnText(text, true); };
  setup.prepare = [&](shared::Runtime& rt) {
    rt.ConsentArgument = opts.consent_argument;
    rt.ConcealKey = opts.conceal_key;
    rt.keyring = &keyring;
    if (opts.cancel != nullptr) rt.cancel = opts.cancel;
    rt.Connections = connections_;
    kept.Attach(&rt);
  };
  std::unique_ptr<cli::Command> root = tree_(setup);
  Status st = RunTree(*root, args, setup, kept);
  kept.Settle();
  kept.NoticeShortKeyMasks();
  if (!st) result.exit_status = st.error().exit_code().value_or(1);
  kept.Shown(result.text);
  for (std::string& n : result.notices) kept.Shown(n);
  kept.Attach(nullptr);  // the runtime goes with the tree
  return result;
}

Result<config::Resolved> ResolveSettings(const cli::Command& runner) {
  auto given = [&](std::string_view name) -> const cli::Flag* {
    const cli::Flag* f = runner.LookupFlag(name);
    return f != nullptr && f->persistent && f->changed ? f : nullptr;
  };
  config::Overrides o;
  if (const cli::Flag* f = given("profile"); f != nullptr && f->str != nullptr) {
    o.ProfileName = *f->str;
    o.ProfileSet = true;
  }
  for (const config::Setting& s : config::Settings()) {
    const cli::Flag* f = given(s.flag);
    if (f == nullptr) continue;
    if (s.flag_text != nullptr && f->str != nullptr) o.*s.flag_text = *f->str;
    if (s.flag_number != nullptr && f->i64 != nullptr) o.*s.flag_number = *f->i64;
    if (s.flag_given != nullptr) o.*s.flag_given = true;
  }
  auto mgr = QUOLL_TRY(config::Manager::NewManager(""));
  QUOLL_TRY(mgr.Load());
  return mgr.Resolve(o);
}

Result<Platform> ResolvePlatform(const cli::Command& runner) {
  config::Resolved r = QUOLL_TRY(ResolveSettings(runner));
  auth::Store keyring;
  std::string key = shared::KeyOf(r.name, r.profile, keyring);
  return Platform{.profile = std::move(r.name),
                  .base_url = client::Client::BaseOf(r.profile.BaseURL),
                  .api_key = std::move(key)};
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

}  // namespace runner
}  // namespace quoll::commands
