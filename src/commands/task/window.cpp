/*
 * Cuts a task's log down to the part asked for, for a single fetch or for a follow. AddWindowFlags
 * and ReadWindowFlags turn the flags into a LogWindow, or into nothing when none was given.
 * SendLogWindow fetches once, cuts the text locally and prints it. WindowFollow is fed one Fetch
 * per poll and a Finish at the end; between calls it keeps the byte position reached and the
 * unfinished last line, so text already printed is not repeated. Both routes print either raw text
 * or an envelope whose meta says where the window lies.
 */
#include "commands/task/window.hpp"

#include <limits>

#include "commands/shared/input.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
#include "util/write.hpp"

namespace quoll::commands::task_cmd {

namespace sh = shared;

namespace {

// Raw output of a window: its text, ending with a line feed as raw output of
// the whole log does, unless the window stops inside the log (its bytes then
// join the next window's exactly).
[[nodiscard]] Status WriteRawWindow(sh::Runtime& rt, const util::Window& w) {
  // An empty window prints nothing, not even a line feed, so a grep without matches gives empty
  // raw output.
  if (w.text.empty()) return {};
  // "a\nb" at the log's end gets a line feed added, while a truncated window is written byte for
  // byte. Adding one there would put a byte into the joined output that the log does not have.
  const bool ends = w.truncated || w.text.back() == '\n';
  QUOLL_TRY(rt.Outcome().OnText(w.text, ends));
  if (ends) return {};
  return rt.Outcome().OnText("\n", true);
}

// The decision's data as a tree, whichever form it came in: the window's text
// replaces the log member's.
json::Value TakeData(sh::Decision& d) {
  // The raw form wins when it is present. Either way d may be left without its data, so callers
  // that go on to EnvelopeOf put the tree back into d first.
  if (d.rawData) return json::RawDecode(*d.rawData);
  if (d.data) return std::move(*d.data);
  return json::Value();
}

}  // namespace

// The help says what an agent's schema says first, asides after " (" or "; ".
void AddWindowFlags(cli::Command& cmd, WindowFlags& f) {
  // The zero defaults carry no meaning of their own: ReadWindowFlags asks whether a flag was
  // given, because --tail 0 is a valid request and differs from no --tail.
  cmd.IntFlag(&f.tail, "tail", 0, "only the last N lines (as tail -n prints them)").argument_name =
      "tail_lines";
  cmd.StringFlag(&f.grep, "grep", "",
                 "only the lines matching this RE2 pattern (as grep prints them)");
  cmd.IntFlag(&f.context, "context", 0, "lines around each match").shorthand = std::string(1, 'C');
  cmd.IntFlag(&f.after, "after", 0, "lines after each match").shorthand = std::string(1, 'A');
  cmd.IntFlag(&f.before, "before", 0, "lines before each match").shorthand = std::string(1, 'B');
  cmd.IntFlag(&f.sinceLine, "since-line", 0, "start at line N (1 the first)");
  cmd.IntFlag(&f.offset, "offset", 0, "start at byte N (a window's next_offset goes on)");
  cmd.IntFlag(&f.maxBytes, "max-bytes", 0,
              "at most N bytes, ending at a line's end; meta.window tells where the rest starts");
}

Result<std::optional<LogWindow>> ReadWindowFlags(sh::Runtime& rt, std::string_view label,
                                                 const cli::Command& cmd, const WindowFlags& f,
                                                 bool follow) {
  auto refuse = [&](const std::string& name, json::Value value, const std::string& message,
                    const std::string& hint) -> std::unexpected<Error> {
    return sh::EmitLocalError(rt, {.label = label,
                                   .code = output::ErrorCode::InvalidArgument,
                                   .message = message,
                                   .hint = hint,
                                   .input = json::Value(json::Object{{name, std::move(value)}})});
  };
  LogWindow w;
  bool any = false;
  // Each count flag: given, and at least its least value.
  struct Count {
    const char* name;
    int64_t value;
    // Line numbers and the byte limit start at 1; the other counts may be 0.
    int64_t least;
  };
  const Count counts[] = {
      {"tail", f.tail, 0},         {"context", f.context, 0},      {"after", f.after, 0},
      {"before", f.before, 0},     {"since-line", f.sinceLine, 1}, {"offset", f.offset, 0},
      {"max-bytes", f.maxBytes, 1}};
  for (const Count& c : counts) {
    if (!cmd.FlagChanged(c.name)) continue;
    any = true;
    if (c.value < c.least) {
      return refuse(c.name, json::Value(c.value),
                    "--" + std::string(c.name) + " must be at least " + std::to_string(c.least),
                    "give a whole number of " + std::string(c.least == 0 ? "0" : "1") + " or more");
    }
    // A follow keeps its own position, so flags that set a start or a size limit are refused with
    // it. The names are compared as string_view because comparing the bare pointers would not
    // compare the text.
    if (follow &&
        (std::string_view(c.name) == "since-line" || std::string_view(c.name) == "offset" ||
         std::string_view(c.name) == "max-bytes")) {
      return refuse(c.name, json::Value(c.value),
                    "--" + std::string(c.name) + " does not work with --follow",
                    "use --tail or --grep to choose what a follow prints");
    }
  }
  const bool context =
      cmd.FlagChanged("context") || cmd.FlagChanged("after") || cmd.FlagChanged("before");
  if (cmd.FlagChanged("grep")) {
    any = true;
    auto pattern = util::Pattern::Compile(f.grep);
    if (!pattern) {
      // Only a bad pattern is the user's to correct; another error is passed on unchanged.
      if (!pattern.error().Is(util::kBadPattern)) return std::unexpected(pattern.error());
      return refuse("grep", json::Value(f.grep),
                    "--grep is no regular expression: " + pattern.error().text(),
                    "write the pattern in RE2 syntax; \\ before a character makes it plain");
    }
    w.pattern = std::move(*pattern);
  } else if (context) {
    // Names the first context flag that was given, in the order context, after, before.
    return refuse(cmd.FlagChanged("context") ? "context"
                  : cmd.FlagChanged("after") ? "after"
                                             : "before",
                  json::Value(true), "context lines work only with --grep", "add --grep PATTERN");
  }
  // Lets the caller tell no window at all from a window with default settings.
  if (!any) return std::nullopt;
  util::WindowSpec& s = w.spec;
  // The cast keeps the value, since negative counts given by flag were refused above and the
  // others are 0.
  auto count = [](int64_t v) { return static_cast<uint64_t>(v); };
  if (cmd.FlagChanged("tail")) s.tail = count(f.tail);
  if (cmd.FlagChanged("since-line")) s.since_line = count(f.sinceLine);
  if (cmd.FlagChanged("offset")) s.offset = count(f.offset);
  if (cmd.FlagChanged("max-bytes")) s.max_bytes = count(f.maxBytes);
  s.context = context;
  // The one-sided flags override --context: with -C 3 -A 1, before is 3 and after is 1. With -A 2
  // alone, before is 0.
  s.before = count(cmd.FlagChanged("before") ? f.before : f.context);
  s.after = count(cmd.FlagChanged("after") ? f.after : f.context);
  return w;
}

json::Value WindowMeta(const util::Window& w) {
  json::Object meta{{"offset", json::Value(static_cast<int64_t>(w.offset))},
                    {"next_offset", json::Value(static_cast<int64_t>(w.next_offset))},
                    {"truncated", w.truncated},
                    {"size", json::Value(static_cast<int64_t>(w.size))}};
  // An empty window there is not the log's end: whoever walks next_offset learns it changed.
  if (w.past_end) meta.set("past_end", true);
  return json::Value(std::move(meta));
}

Status SendLogWindow(sh::Runtime& rt, const sh::Call& call, const LogWindow& window, bool raw) {
  client::Result res = QUOLL_TRY(sh::FetchResult(rt, call));
  if (!sh::Succeeded(res)) return sh::PresentResult(rt, call, res);
  sh::Decision d = sh::Decide(res);
  json::Value data = TakeData(d);
  // Points into data, so it has to be used before data is moved into the decision further down.
  json::Value* member = sh::LogMember(data);
  util::WindowSpec spec = window.spec;
  if (window.pattern) {
    const util::Pattern& p = *window.pattern;
    spec.grep = [&p](std::string_view line) { return p.Search(line); };
  }
  if (raw) {
    // Raw output reads the data member only, as without a window.
    const std::string text = d.hadData ? sh::LogText(&data) : std::string();
    return WriteRawWindow(rt, util::CutWindow(text, spec));
  }
  std::optional<json::Value> meta;
  // An answer without a log member is shown whole, and its meta has no window.
  if (member != nullptr) {
    util::Window w = util::CutWindow(member->as_string(), spec);
    meta = WindowMeta(w);
    *member = json::Value(std::move(w.text));
  }
  d.data = std::move(data);
  // The raw form still holds the uncut log; dropping it leaves the cut tree as the data to show.
  d.rawData.reset();
  output::Envelope env = sh::EnvelopeOf(rt, call, res, std::move(d));
  env.Meta.Window = std::move(meta);
  return sh::Present(rt, env);
}

WindowFollow::WindowFollow(sh::Runtime& rt, const LogWindow& window, bool raw)
    : rt_(rt), spec_(window.spec), pattern_(window.pattern), raw_(raw) {
  if (pattern_) {
    // The closure points at the pattern held by pattern_, so that pattern must stay in place for
    // as long as spec_ is used.
    const util::Pattern* p = &*pattern_;
    spec_.grep = [p](std::string_view line) { return p->Search(line); };
  }
}

Status WindowFollow::Fetch(const sh::Call& call) {
  client::Result res = QUOLL_TRY(sh::FetchResult(rt_, call));
  if (!sh::Succeeded(res)) return sh::PresentResult(rt_, call, res);
  sh::Decision d = sh::Decide(res);
  json::Value data = TakeData(d);
  const bool hadData = d.hadData;
  json::Value* member = sh::LogMember(data);
  std::string text;
  if (member != nullptr) {
    // Copied, because data is moved into the envelope before the text is cut.
    text = member->as_string();
  } else if (raw_ && hadData) {
    text = sh::LogText(&data);
  }
  const bool log = member != nullptr || raw_;
  d.data = std::move(data);
  d.rawData.reset();
  last_ = sh::EnvelopeOf(rt_, call, res, std::move(d));
  if (!log) {
    // Data of another shape: printed when it differs from the last.
    std::string shape = json::Encode(last_->Data ? *last_->Data : json::Value());
    // Unchanged data of another shape prints nothing, so a follow does not repeat it at each poll.
    if (shape == shape_) return {};
    shape_ = std::move(shape);
    return sh::Present(rt_, *last_);
  }
  if (text.size() < from_) {
    QUOLL_TRY(rt_.Outcome().OnRemark(
        "the log is shorter than the text printed so far; reading it again from its start"));
    from_ = 0;
  }
  std::string_view fresh = std::string_view(text).substr(from_);
  // Counts the bytes up to the last complete line. With "a\nbc" that is 2: "a\n" is printed, "bc"
  // waits, and the next round starts reading at byte 2, so a grown "bcd\n" is seen whole.
  const size_t complete = util::CompleteLines(fresh);
  pending_.assign(fresh.substr(complete));
  util::WindowSpec spec = spec_;
  // Tail applies to the first round alone. With --tail 10, later rounds would otherwise drop new
  // lines beyond ten.
  if (!first_) spec.tail.reset();
  first_ = false;
  const uint64_t from = from_;
  // Moves on even when grep lets nothing through, so lines already judged are not judged again.
  from_ += complete;
  util::Window w = util::CutWindow(fresh.substr(0, complete), spec);
  if (w.text.empty()) return {};
  return Print(std::move(w), from, text.size());
}

// Prints the held-back last line once no more text will come. Tail is dropped here, as in later
// rounds, and clearing pending_ makes a second call print nothing.
Status WindowFollow::Finish() {
  if (pending_.empty()) return {};
  util::WindowSpec spec = spec_;
  spec.tail.reset();
  util::Window w = util::CutWindow(pending_, spec);
  const uint64_t from = from_;
  from_ += pending_.size();
  pending_.clear();
  if (w.text.empty()) return {};
  // After the addition above, from_ is the length of the text last read, so it serves as the size.
  return Print(std::move(w), from, from_);
}

Status WindowFollow::Print(util::Window w, uint64_t from, uint64_t size) {
  // The window was cut from a piece, so its offsets count from that piece's start. For a piece at
  // byte 500, offset 20 becomes 520.
  w.offset += from;
  w.next_offset += from;
  w.size = size;
  if (raw_ || !last_) return WriteRawWindow(rt_, w);
  // A copy, because Finish may need the last envelope again after this print.
  output::Envelope env = *last_;
  if (env.Data) {
    if (json::Value* member = sh::LogMember(*env.Data)) *member = json::Value(w.text);
  }
  env.Meta.Window = WindowMeta(w);
  return sh::Present(rt_, env);
}

}  // namespace quoll::commands::task_cmd
