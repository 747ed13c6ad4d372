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

// Duration text as the flags read it: 90s, 1m30s, 1.5h, 0.
constexpr const char* kDurationPattern =
    "^[+-]?(0|(([0-9]+(\\.[0-9]*)?|\\.[0-9]+)(ns|us|\u00b5s|\u03bcs|ms|s|m|h))+)$";

// Flags that change what a command prints into something other than its
// envelope; a tool's result is always the envelope.
const std::set<std::string>& OutputFormFlags() {
  static const std::set<std::string> names = {"raw"};
  return names;
}

std::string ArgumentName(std::string_view flag) {
  std::string out(flag);
  for (char& c : out) c = c == '-' ? '_' : c;
  return out;
}

std::string FirstExample(const std::string& example) {
  std::string_view text = example;
  auto nl = text.find('\n');
  return std::string(util::TrimSpace(text.substr(0, nl)));
}

json::Value FlagSchema(const cli::Flag& f) {
  json::Object s;
  s.set("description", f.usage);
  std::vector<std::string> choices = cat::Choices(f);
  switch (f.type) {
    case cli::FlagType::Bool:
      s.set("type", "boolean");
      s.set("default", f.default_text == "true");
      break;
    case cli::FlagType::Int: {
      s.set("type", "integer");
      if (auto v = json::Decode(f.default_text); v && v->is_number()) s.set("default", *v);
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

std::string Description(const cli::Command& cmd) {
  std::string d = cmd.short_help;
  if (!cmd.long_help.empty()) d += "\n\n" + cmd.long_help;
  std::string example = FirstExample(cmd.example);
  if (!example.empty()) d += "\n\nCommand-line equivalent: " + example;
  d += "\n\nThe result is the command's JSON envelope (success, data, meta, error); "
       "_meta.exitStatus is the exit status the command line would end with.";
  return d;
}

Tool MakeTool(const cli::Command& cmd, const std::string& words, const ToolOptions& opts) {
  Tool t;
  const cat::Effects effects = cat::EffectsOf(cmd);
  t.destructive = effects.destructive;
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
    if (v.inherited || OutputFormFlags().contains(f.name)) continue;
    if (f.name == "data" || f.name == "file") {
      body = true;
      continue;
    }
    std::string name = ArgumentName(f.name);
    props.set(name, FlagSchema(f));
    if (cat::Required(f)) required.emplace_back(name);
    t.params[name] = Param{.kind = Param::Kind::Flag,
                           .flag = f.name,
                           .type = f.type,
                           .comma_separated = f.complete_csv && !cat::Choices(f).empty()};
  }
  if (body) {
    props.set("body", json::Object{{"type", "object"},
                                   {"description",
                                    "the request body, a JSON object, as --data takes it; the "
                                    "other arguments are merged into it"}});
    t.params["body"] = Param{.kind = Param::Kind::Body};
  }
  props.set("dry_run",
            json::Object{{"type", "boolean"},
                         {"default", false},
                         {"description",
                          "preview the request without sending it (exitStatus 10 when it "
                          "would be sent)"}});
  t.params["dry_run"] = Param{.kind = Param::Kind::DryRun};
  if (effects.destructive && opts.confirm_argument) {
    props.set("confirm", json::Object{{"type", "boolean"},
                                      {"default", false},
                                      {"description",
                                       "must be true for the command to run: " + effects.prompt}});
    t.params["confirm"] = Param{.kind = Param::Kind::Confirm};
  }

  json::Object schema{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema.set("required", std::move(required));
  schema.set("additionalProperties", false);

  json::Object annotations{{"title", cmd.short_help}, {"readOnlyHint", effects.reads}};
  if (!effects.reads) {
    annotations.set("destructiveHint", effects.destructive);
    annotations.set("idempotentHint", effects.idempotent);
  }
  t.definition = json::Object{{"name", t.name},
                              {"title", cmd.short_help},
                              {"description", Description(cmd)},
                              {"inputSchema", std::move(schema)},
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
  std::sort(positional.begin(), positional.end());
  // After "--", so that a value starting with a dash stays an argument.
  if (!positional.empty()) call.words.emplace_back("--");
  for (auto& [pos, text] : positional) call.words.push_back(std::move(text));
  return call;
}

}  // namespace quoll::commands::mcp
