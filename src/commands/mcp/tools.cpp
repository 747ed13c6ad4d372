#include "commands/mcp/tools.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "commands/catalogue.hpp"
#include "json/codec.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

namespace cat = catalogue;

// Duration text as the flags read it (90s, 1m30s, 1.5h, 0), loosely: the flag
// itself refuses a malformed number.
constexpr const char* kDurationPattern = "^[+-]?(0|([0-9.]+(ns|us|ms|s|m|h))+)$";

// Flags that change what a command prints into something other than its
// envelope, or what it writes to standard error: a tool's result is always the
// envelope, and nobody reads the call's standard error.
const std::set<std::string>& OutputFormFlags() {
  static const std::set<std::string> names = {"raw", "no-request-log"};
  return names;
}

// Turns project-id into project_id. The result cannot be turned back for certain, so MakeTool
// keeps the real flag name in Param::flag.
std::string ArgumentName(std::string_view flag) {
  std::string out(flag);
  for (char& c : out) c = c == '-' ? '_' : c;
  return out;
}

// What an agent reads of a flag: its help without what the schema says already
// (that it is required) and without the asides meant for the command line;
// nothing when that is only the argument's name in words (task id).
std::string FlagDescription(const cli::Flag& f, bool array) {
  std::string_view d = f.usage;
  if (d.ends_with(" (required)")) d.remove_suffix(11);
  for (std::string_view aside : {" (", "; "}) d = d.substr(0, d.find(aside));
  // How the command line puts several values in one word: an array has an item
  // for each, and an agent told "comma-separated" joins them into one.
  if (array) {
    if (d.starts_with("comma-separated ")) d.remove_prefix(16);
    if (d.ends_with(", comma-separated for multiple")) d.remove_suffix(30);
  }
  std::string words = f.name;
  std::replace(words.begin(), words.end(), '-', ' ');
  return d == words ? std::string() : std::string(d);
}

json::Value FlagSchema(const cli::Flag& f) {
  json::Object s;
  std::vector<std::string> choices = cat::Choices(f);
  const bool array = f.type == cli::FlagType::StringList ||
                     (f.complete_csv && !choices.empty() && f.type == cli::FlagType::String);
  if (std::string d = FlagDescription(f, array); !d.empty()) s.set("description", std::move(d));
  switch (f.type) {
    case cli::FlagType::Bool:
      s.set("type", "boolean");
      if (f.default_text == "true") s.set("default", true);
      break;
    case cli::FlagType::Int: {
      s.set("type", "integer");
      // A zero default says nothing the absence of the argument does not.
      if (auto v = json::Decode(f.default_text); v && v->is_number() && f.default_text != "0") {
        s.set("default", *v);
      }
      json::Array e;
      for (const std::string& c : choices) {
        if (auto v = json::Decode(c); v && v->is_number()) e.push_back(*v);
      }
      if (!e.empty()) s.set("enum", std::move(e));
      break;
    }
    case cli::FlagType::Duration:
      s.set("type", "string");
      s.set("pattern", kDurationPattern);
      if (!f.default_text.empty()) s.set("default", f.default_text);
      break;
    case cli::FlagType::StringList:
      s.set("type", "array");
      s.set("items", json::Object{{"type", "string"}});
      if (f.min_items > 0) s.set("minItems", json::Value(static_cast<int64_t>(f.min_items)));
      break;
    case cli::FlagType::String:
      if (f.complete_csv && !choices.empty()) {
        json::Array e(choices.begin(), choices.end());
        s.set("type", "array");
        s.set("items", json::Object{{"type", "string"}, {"enum", std::move(e)}});
        s.set("uniqueItems", true);
        break;
      }
      s.set("type", "string");
      if (!choices.empty()) s.set("enum", json::Array(choices.begin(), choices.end()));
      if (!f.default_text.empty()) s.set("default", f.default_text);
      break;
  }
  return s;
}

// What every call returns: the command's envelope, an object with "success".
// Kept to that: it is listed once per tool, and the list must stay small.
json::Value EnvelopeSchema() {
  return json::Object{{"type", "object"}, {"required", json::Array{"success"}}};
}

Tool MakeTool(const cli::Command& cmd, const std::string& words, const ToolOptions& opts) {
  Tool t;
  const cat::Effects effects = cat::EffectsOf(cmd);
  t.destructive = effects.destructive;
  t.reads = effects.reads;
  t.toolset = cat::Toolset(cmd);
  for (std::string& w : util::Split(words, ' ')) t.words.push_back(std::move(w));
  for (const std::string& w : t.words) t.name += (t.name.empty() ? "" : "_") + w;

  json::Object props;
  json::Array required;
  size_t position = 0;
  for (const cat::Argument& a : cat::Arguments(cmd)) {
    json::Value schema =
        json::Object{{"type", "string"}, {"description", "the <" + a.name + "> argument"}};
    Param p{.kind = Param::Kind::Positional, .position = position++, .schema = schema};
    props.set(a.name, std::move(schema));
    if (a.required) required.emplace_back(a.name);
    t.params[a.name] = p;
  }
  bool body = false;
  for (const cat::FlagView& v : cat::Flags(cmd)) {
    const cli::Flag& f = *v.flag;
    if (v.inherited || OutputFormFlags().contains(f.name) || f.local_output) continue;
    if (f.name == "data" || f.name == "file") {
      body = true;
      continue;
    }
    std::string name = f.argument_name.empty() ? ArgumentName(f.name) : f.argument_name;
    json::Value schema = FlagSchema(f);
    if (f.name == "max-bytes") {
      t.windowed = true;
      schema.as_object().set("default", kAgentWindow);
    }
    props.set(name, schema);
    if (cat::Required(f)) required.emplace_back(name);
    t.params[name] = Param{.kind = Param::Kind::Flag,
                           .flag = f.name,
                           .type = f.type,
                           .comma_separated = f.complete_csv && !cat::Choices(f).empty(),
                           .item_values = f.item_values,
                           .schema = std::move(schema)};
  }
  // What these mean is said once, in the server's instructions.
  auto own = [&](const std::string& name, Param::Kind kind, json::Object schema) {
    t.params[name] = Param{.kind = kind, .schema = schema};
    props.set(name, std::move(schema));
  };
  if (body) {
    own("body", Param::Kind::Body, {{"type", "object"}, {"description", "request body (--data)"}});
  }
  if (t.params.contains("page") && t.params.contains("limit")) {
    t.listed = true;
    own("item_offset", Param::Kind::ItemOffset,
        {{"type", "integer"}, {"minimum", 0}, {"description", "first item of data.list to show"}});
  }
  // A command that writes the configuration sends nothing to preview: a dry run
  // of it would write all the same, so none is offered.
  if (!effects.config_writes) own("dry_run", Param::Kind::DryRun, {{"type", "boolean"}});
  if (effects.destructive && opts.confirm_argument) {
    own("confirm", Param::Kind::Confirm, {{"type", "boolean"}});
  }

  json::Object schema{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema.set("required", std::move(required));
  schema.set("additionalProperties", false);

  // Only what differs from the hints' defaults (not read-only, destructive, not
  // idempotent).
  json::Object annotations;
  if (effects.reads) {
    annotations.set("readOnlyHint", true);
  } else {
    if (!effects.destructive) annotations.set("destructiveHint", false);
    if (effects.idempotent) annotations.set("idempotentHint", true);
  }
  // The settings and the stored login are this machine's; everything else is the platform's.
  const bool local = t.words[0] == "config" || t.name == "auth_status" || t.name == "auth_logout";
  if (local) annotations.set("openWorldHint", false);
  std::string description = cmd.short_help;
  // Hosts end a call they hear nothing of for about a minute.
  if (t.name == "task_wait" || t.name == "task_logs") {
    description += ". Long: send a progressToken, or a timeout under your limit and call again";
  }
  t.definition = json::Object{{"name", t.name},
                              {"description", std::move(description)},
                              {"inputSchema", std::move(schema)},
                              {"outputSchema", EnvelopeSchema()},
                              {"annotations", std::move(annotations)}};
  return t;
}

// A number without a fraction, as JSON writes one.
bool Whole(const json::Value& v) {
  if (v.kind() == json::Kind::Int || v.kind() == json::Kind::Uint) return true;
  return v.kind() == json::Kind::Double && std::isfinite(v.as_double()) &&
         std::trunc(v.as_double()) == v.as_double();
}

// An integer a flag can take: one of 64 bits, as the flags hold them.
bool IsInteger(const json::Value& v) {
  if (v.kind() == json::Kind::Int) return true;
  if (v.kind() == json::Kind::Uint) {
    return v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  // Every integer of 64 bits decodes as one; a double at 2^63 or -2^63 may be a
  // longer integer rounded to it.
  constexpr double kBound = 9223372036854775808.0;
  return Whole(v) && v.as_double() > -kBound && v.as_double() < kBound;
}

// The text a flag gets for a value its schema took.
std::string WordText(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  // An integer written with a fraction of zero (2.0) is the integer.
  if (v.kind() == json::Kind::Double) return std::to_string(static_cast<int64_t>(v.as_double()));
  return json::Encode(v);
}

// One item of a list flag: each value given is read as a CSV record.
std::string CSVField(const std::string& s) {
  // A value without special characters passes unchanged. The value a,b becomes "a,b" in quotes and
  // stays one item, and a quote inside is doubled. An empty value is written as two quotes, so
  // that it still counts as an item.
  if (s.find_first_of(",\"\r\n") == std::string::npos && !s.empty()) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Why one item of an array would not reach the command as itself, or nothing:
// the flag reads each value as a CSV record, and the command may split, trim or
// leave out what it reads (Param::item_values).
std::optional<std::string> ItemRefused(const Param& p, const std::string& name, size_t index,
                                       const std::string& item) {
  const std::string which =
      "item " + std::to_string(index) + " of argument " + util::Quote(name) + " ";
  std::vector<std::string> values{item};
  if (!p.comma_separated) {
    auto read = cli::ParseCSVRecord(CSVField(item));
    if (!read) return which + "cannot be given to the command: " + read.error().text();
    values = std::move(*read);
  }
  if (p.item_values && values.size() == 1) values = p.item_values(values.front());
  if (values.size() == 1 && values.front() == item) return std::nullopt;
  const std::string given = which + "(" + json::Encode(json::Value(item)) + ")";
  if (values.empty()) return given + " holds no value: the command would leave it out";
  std::string as;
  for (const std::string& v : values) as += (as.empty() ? "" : ", ") + json::Encode(json::Value(v));
  std::string fix;
  if (values.size() > 1) {
    fix = ": give each value as an item of its own";
  } else if (values.front() == util::TrimSpace(item)) {
    fix = ": give it without the blanks around it";
  }
  return given + " would reach the command as " + as + fix;
}

// The article is part of the text because it completes "must be a boolean, not a string".
const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "a boolean";
    case json::Kind::String:
      return "a string";
    case json::Kind::Array:
      return "an array";
    case json::Kind::Object:
      return "an object";
    default:
      return "a number";
  }
}

// What the schema's type asks for, as a message names it.
std::string Wanted(const json::Value& schema) {
  const json::Value* type = schema.find("type");
  const std::string t = type != nullptr && type->is_string() ? type->as_string() : "";
  std::string want = t == "integer"   ? "an integer"
                     : t == "boolean" ? "a boolean"
                     : t == "object"  ? "an object"
                                      : "a string";
  if (const json::Value* items = schema.find("items"); t == "array" && items != nullptr) {
    const std::string item = Wanted(*items);  // "a string among ...": its article goes
    const json::Value* u = schema.find("uniqueItems");
    const bool distinct = u != nullptr && u->is_bool() && u->as_bool();
    want =
        std::string(distinct ? "an array of distinct items" : "an array") + ", each item " + item;
  } else if (t == "array") {
    want = "an array";
  }
  if (const json::Value* n = schema.find("minItems"); n != nullptr && n->is_number()) {
    want += ", of " + json::Encode(*n) + " items or more";
  }
  if (const json::Value* min = schema.find("minimum"); min != nullptr && min->is_number()) {
    want += " of at least " + json::Encode(*min);
  }
  if (schema.find("pattern") != nullptr) want += " such as 30s, 1m30s or 0";
  if (const json::Value* e = schema.find("enum"); e != nullptr && e->is_array()) {
    std::string names;
    for (const json::Value& v : e->as_array()) {
      names += (names.empty() ? "" : ", ") + json::Encode(v);
    }
    want += " among " + names;
  }
  return want;
}

// True when v is what schema describes: its type, its enum, its items.
// True when text matches kDurationPattern: a sign, then 0 or one or more runs
// of digits and dots each with its unit.
bool DurationText(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text == "0") return true;
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0) return false;
    text.remove_prefix(n);
    bool unit = false;
    for (std::string_view u : {"ns", "us", "ms", "s", "m", "h"}) {
      if (text.starts_with(u)) {
        text.remove_prefix(u.size());
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  return true;
}

bool Fits(const json::Value& schema, const json::Value& v) {
  const json::Value* type = schema.find("type");
  const std::string t = type != nullptr && type->is_string() ? type->as_string() : "";
  bool ok = t == "string"    ? v.is_string()
            : t == "integer" ? IsInteger(v)
            : t == "boolean" ? v.is_bool()
            : t == "object"  ? v.is_object()
            : t == "array"   ? v.is_array()
                             : true;
  if (!ok) return false;
  if (const json::Value* min = schema.find("minimum"); min != nullptr && min->is_number()) {
    if (v.as_double() < min->as_double()) return false;
  }
  if (const json::Value* e = schema.find("enum"); e != nullptr && e->is_array()) {
    const json::Array& allowed = e->as_array();
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) return false;
  }
  // What the pattern says, and what the duration flags read: a text that reads as
  // a duration but not as one a flag holds (1.2.3s, 99999999999999h) is refused
  // here too, by the argument's name.
  if (const json::Value* p = schema.find("pattern");
      p != nullptr && v.is_string() && p->is_string() && p->as_string() == kDurationPattern &&
      (!DurationText(v.as_string()) || !cli::ParseDuration(v.as_string()))) {
    return false;
  }
  if (t == "array") {
    if (const json::Value* u = schema.find("uniqueItems");
        u != nullptr && u->is_bool() && u->as_bool()) {
      const json::Array& items = v.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (std::find(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end(), items[i]) !=
            items.end()) {
          return false;
        }
      }
    }
    if (const json::Value* n = schema.find("minItems");
        n != nullptr && n->is_number() &&
        static_cast<double>(v.as_array().size()) < n->as_double()) {
      return false;
    }
    const json::Value* items = schema.find("items");
    for (const json::Value& item : v.as_array()) {
      if (items != nullptr && !Fits(*items, item)) return false;
    }
  }
  return true;
}

// A name with case, underscores and dashes set aside: taskId, task-id and
// task_id are one.
std::string Folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

std::vector<Tool> MakeTools(cli::Command& root, const ToolOptions& opts) {
  std::vector<Tool> out;
  for (cli::Command* cmd : cat::Runnable(root)) {
    // Commands that need no configuration (completion scripts, this catalogue,
    // the runners themselves) are not work an agent gives to the platform.
    if (!cmd->needs_pre_run) continue;
    if (cat::EffectsOf(*cmd).config_writes && !opts.allow_config_writes) continue;
    out.push_back(MakeTool(*cmd, cat::Words(*cmd), opts));
  }
  return out;
}

const std::vector<std::string>& ToolsetNames() {
  static const std::vector<std::string> names = {"core",      "batch",    "records",
                                                 "catalogue", "projects", "config"};
  return names;
}

const std::vector<std::string>& DefaultToolsets() {
  static const std::vector<std::string> names = {"core", "records", "projects"};
  return names;
}

std::variant<std::vector<Tool>, std::string> ChooseTools(std::vector<Tool> all,
                                                         const ToolChoice& choice) {
  std::set<std::string> sets;
  const bool named = !choice.toolsets.empty() || !choice.tools.empty();
  for (const std::string& name : named ? choice.toolsets : DefaultToolsets()) {
    if (name == "all") {
      sets.insert(ToolsetNames().begin(), ToolsetNames().end());
      continue;
    }
    if (std::find(ToolsetNames().begin(), ToolsetNames().end(), name) == ToolsetNames().end()) {
      std::string known;
      for (const std::string& n : ToolsetNames()) known += n + ", ";
      return "unknown toolset " + util::Quote(name) + " (toolsets: " + known + "all)";
    }
    if (!sets.insert(name).second) return "toolset " + util::Quote(name) + " named twice";
  }
  std::set<std::string> tools;
  for (const std::string& name : choice.tools) {
    const bool known =
        std::any_of(all.begin(), all.end(), [&](const Tool& t) { return t.name == name; });
    if (!known) return "unknown tool " + util::Quote(name) + " (quoll commands lists the commands)";
    if (!tools.insert(name).second) return "tool " + util::Quote(name) + " named twice";
  }
  std::vector<Tool> out;
  for (Tool& t : all) {
    if (!sets.contains(t.toolset) && !tools.contains(t.name)) continue;
    if (choice.read_only && !t.reads) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<RefusedArgument> MissingRequired(const Tool& tool, const json::Object& args) {
  // A body may carry the value instead (the command reads ids from it); then
  // the command judges.
  if (const json::Value* body = args.find("body"); body != nullptr && !body->is_null()) {
    return std::nullopt;
  }
  const json::Value* schema = tool.definition.find("inputSchema");
  const json::Value* req = schema != nullptr ? schema->find("required") : nullptr;
  if (req == nullptr) return std::nullopt;
  for (const json::Value& name : req->as_array()) {
    const json::Value* given = args.find(name.as_string());
    if (given == nullptr || given->is_null()) {
      return RefusedArgument{
          "missing required argument " + util::Quote(name.as_string()) + " for tool " + tool.name,
          name.as_string()};
    }
    // A value that names nothing stands for none: the command would refuse it.
    if ((given->is_string() && util::IsBlank(given->as_string())) ||
        (given->is_array() && given->as_array().empty())) {
      return RefusedArgument{"required argument " + util::Quote(name.as_string()) + " for tool " +
                                 tool.name + " is empty",
                             name.as_string()};
    }
  }
  return std::nullopt;
}

std::variant<CallWords, RefusedArgument> ArgumentsToWords(const Tool& tool,
                                                          const json::Object& args) {
  CallWords call;
  call.words = tool.words;
  std::vector<std::pair<size_t, std::string>> positional;
  for (const auto& [name, value] : args) {
    auto it = tool.params.find(name);
    if (it == tool.params.end()) {
      std::string message = "unknown argument " + util::Quote(name) + " for tool " + tool.name;
      for (const auto& [known, p] : tool.params) {
        if (Folded(known) == Folded(name)) message += "; did you mean " + util::Quote(known) + "?";
      }
      return RefusedArgument{std::move(message), name};
    }
    const Param& p = it->second;
    // A null stands for an argument not given.
    if (value.is_null() && (p.kind == Param::Kind::Flag || p.kind == Param::Kind::Body ||
                            p.kind == Param::Kind::ItemOffset)) {
      continue;
    }
    if (!Fits(p.schema, value)) {
      std::string want = Wanted(p.schema);
      // A whole number past 64 bits: an integer, only not one a flag can hold.
      if (p.type == cli::FlagType::Int && Whole(value)) {
        want += " of 64 bits (-9223372036854775808 to 9223372036854775807)";
      }
      return RefusedArgument{"argument " + util::Quote(name) + " must be " + want + ", not " +
                                 (value.is_array() || value.is_string() || value.is_number()
                                      ? json::Encode(value)
                                      : std::string(KindName(value))),
                             name};
    }
    if (p.kind == Param::Kind::Flag && value.is_array()) {
      const json::Array& items = value.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_string()) continue;
        if (auto why = ItemRefused(p, name, i, items[i].as_string())) {
          return RefusedArgument{std::move(*why), name};
        }
      }
    }
    switch (p.kind) {
      case Param::Kind::Confirm:
        call.confirmed = value.as_bool();
        break;
      case Param::Kind::ItemOffset:
        call.item_offset = value.kind() == json::Kind::Int ? static_cast<uint64_t>(value.as_int())
                           : value.kind() == json::Kind::Uint
                               ? value.as_uint()
                               : static_cast<uint64_t>(value.as_double());
        break;
      case Param::Kind::DryRun:
        call.words.push_back(std::string("--dry-run=") + (value.as_bool() ? "true" : "false"));
        break;
      case Param::Kind::Body:
        call.words.push_back("--data=" + json::Encode(value));
        break;
      case Param::Kind::Positional:
        positional.emplace_back(p.position, value.as_string());
        break;
      case Param::Kind::Flag: {
        if (!value.is_array()) {
          call.words.push_back("--" + p.flag + "=" + WordText(value));
          break;
        }
        std::string joined;
        for (const json::Value& item : value.as_array()) {
          if (p.comma_separated) {
            joined += (joined.empty() ? "" : ",") + WordText(item);
          } else {
            call.words.push_back("--" + p.flag + "=" + CSVField(WordText(item)));
          }
        }
        if (p.comma_separated) call.words.push_back("--" + p.flag + "=" + joined);
        break;
      }
    }
  }
  if (tool.windowed && args.find("max_bytes") == nullptr) {
    const json::Value* follow = args.find("follow");
    if (follow == nullptr || !follow->is_bool() || !follow->as_bool()) {
      call.words.push_back("--max-bytes=" + std::to_string(kAgentWindow));
    }
  }
  std::sort(positional.begin(), positional.end());
  // After "--", so that a value starting with a dash stays an argument.
  if (!positional.empty()) call.words.emplace_back("--");
  for (auto& [pos, text] : positional) call.words.push_back(std::move(text));
  return call;
}

}  // namespace quoll::commands::mcp
