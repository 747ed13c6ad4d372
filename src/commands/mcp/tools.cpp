#include "commands/mcp/tools.hpp"

#include <algorithm>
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

std::string ArgumentName(std::string_view flag) {
  std::string out(flag);
  for (char& c : out) c = c == '-' ? '_' : c;
  return out;
}

// What an agent reads of a flag: its help without what the schema says already
// (that it is required) and without the asides meant for the command line;
// nothing when that is only the argument's name in words (task id).
std::string FlagDescription(const cli::Flag& f) {
  std::string_view d = f.usage;
  if (d.ends_with(" (required)")) d.remove_suffix(11);
  for (std::string_view aside : {" (", "; "}) d = d.substr(0, d.find(aside));
  std::string words = f.name;
  std::replace(words.begin(), words.end(), '-', ' ');
  return d == words ? std::string() : std::string(d);
}

json::Value FlagSchema(const cli::Flag& f) {
  json::Object s;
  if (std::string d = FlagDescription(f); !d.empty()) s.set("description", std::move(d));
  std::vector<std::string> choices = cat::Choices(f);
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
    Param p{.kind = Param::Kind::Positional, .position = position++};
    props.set(a.name,
              json::Object{{"type", "string"}, {"description", "the <" + a.name + "> argument"}});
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
    props.set(name, std::move(schema));
    if (cat::Required(f)) required.emplace_back(name);
    t.params[name] = Param{.kind = Param::Kind::Flag,
                           .flag = f.name,
                           .type = f.type,
                           .comma_separated = f.complete_csv && !cat::Choices(f).empty()};
  }
  // What these mean is said once, in the server's instructions.
  if (body) {
    props.set("body", json::Object{{"type", "object"}, {"description", "request body (--data)"}});
    t.params["body"] = Param{.kind = Param::Kind::Body};
  }
  if (t.params.contains("page") && t.params.contains("limit")) {
    t.listed = true;
    props.set("item_offset", json::Object{{"type", "integer"},
                                          {"minimum", 0},
                                          {"description", "first item of data.list to show"}});
    t.params["item_offset"] = Param{.kind = Param::Kind::ItemOffset};
  }
  props.set("dry_run", json::Object{{"type", "boolean"}});
  t.params["dry_run"] = Param{.kind = Param::Kind::DryRun};
  if (effects.destructive && opts.confirm_argument) {
    props.set("confirm", json::Object{{"type", "boolean"}});
    t.params["confirm"] = Param{.kind = Param::Kind::Confirm};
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

// One value as a flag's text, or why it cannot be one.
std::optional<std::string> ScalarText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return v.as_string();
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Double:
      return json::Encode(v);
    default:
      return std::nullopt;
  }
}

// One item of a list flag: each value given is read as a CSV record.
std::string CSVField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos && !s.empty()) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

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

std::variant<CallWords, RefusedArgument> ArgumentsToWords(const Tool& tool,
                                                          const json::Object& args) {
  CallWords call;
  call.words = tool.words;
  std::vector<std::pair<size_t, std::string>> positional;
  for (const auto& [name, value] : args) {
    auto it = tool.params.find(name);
    if (it == tool.params.end()) {
      return RefusedArgument{"unknown argument " + util::Quote(name) + " for tool " + tool.name,
                             name};
    }
    const Param& p = it->second;
    auto wrong = [&](const char* want) {
      return RefusedArgument{
          "argument " + util::Quote(name) + " must be " + want + ", not " + KindName(value), name};
    };
    switch (p.kind) {
      case Param::Kind::Confirm:
        if (!value.is_bool()) return wrong("a boolean");
        call.confirmed = value.as_bool();
        break;
      case Param::Kind::ItemOffset:
        if (value.is_null()) break;
        if (value.kind() != json::Kind::Int && value.kind() != json::Kind::Uint) {
          return wrong("a whole number");
        }
        if (value.kind() == json::Kind::Int && value.as_int() < 0) {
          return RefusedArgument{"argument " + util::Quote(name) + " must be 0 or more", name};
        }
        call.item_offset = value.kind() == json::Kind::Int ? static_cast<uint64_t>(value.as_int())
                                                           : value.as_uint();
        break;
      case Param::Kind::DryRun:
        if (!value.is_bool()) return wrong("a boolean");
        call.words.push_back(std::string("--dry-run=") + (value.as_bool() ? "true" : "false"));
        break;
      case Param::Kind::Body:
        if (value.is_null()) break;
        if (!value.is_object()) return wrong("an object");
        call.words.push_back("--data=" + json::Encode(value));
        break;
      case Param::Kind::Positional: {
        auto text = ScalarText(value);
        if (!text) return wrong("a string");
        positional.emplace_back(p.position, *text);
        break;
      }
      case Param::Kind::Flag: {
        if (value.is_null()) break;  // as if not given
        const bool list = p.type == cli::FlagType::StringList || p.comma_separated;
        if (list && value.is_array()) {
          std::string joined;
          for (const json::Value& item : value.as_array()) {
            auto text = ScalarText(item);
            if (!text) return wrong("an array of strings");
            if (p.comma_separated) {
              joined += (joined.empty() ? "" : ",") + *text;
            } else {
              call.words.push_back("--" + p.flag + "=" + CSVField(*text));
            }
          }
          if (p.comma_separated) call.words.push_back("--" + p.flag + "=" + joined);
          break;
        }
        auto text = ScalarText(value);
        if (!text) return wrong(list ? "an array of strings" : "a scalar");
        call.words.push_back("--" + p.flag + "=" + *text);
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
