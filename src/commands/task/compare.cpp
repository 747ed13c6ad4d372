// `task compare`: the hyper-parameters that differ between tasks and the last
// value of every chart key they share, with the differences worked out exactly.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/terminal.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
#include "output/table.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands::task_cmd {

namespace {

namespace sh = shared;

constexpr std::string_view kCompareLabel = "quoll task compare";

// ----- exact decimal arithmetic on the numbers as JSON writes them ------------

struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros; empty for zero
  long exponent = 0;   // value = digits * 10^exponent
};

std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d.negative = s[i++] == '-';
  std::string digits;
  long exp = 0;
  bool any = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (dot) --exp;
      any = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long e = 0;
    bool expDigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (e < 100000) e = e * 10 + (s[i] - '0');
      expDigits = true;
    }
    if (!expDigits) return std::nullopt;
    exp += neg ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  const size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "" : digits.substr(nz);
  // Trailing zeros go into the exponent.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  d.digits = digits;
  d.exponent = digits.empty() ? 0 : exp;
  if (digits.empty()) d.negative = false;
  return d;
}

// |a| compared with |b| for digit strings of equal length.
int CompareDigits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string AddDigits(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for a >= b.
std::string SubDigits(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int s = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = s < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + (s + 10) % 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

// The exact difference b - a, written as a plain decimal ("-128.468"); nullopt when
// either is no number or the exponents are too far apart to write out.
std::optional<std::string> Difference(std::string_view a, std::string_view b) {
  auto x = ParseDecimal(b), y = ParseDecimal(a);
  if (!x || !y) return std::nullopt;
  y->negative = !y->negative && !y->digits.empty();
  if (x->digits.empty()) x->exponent = y->exponent;
  if (y->digits.empty()) y->exponent = x->exponent;
  const long e = std::min(x->exponent, y->exponent);
  if (std::max(x->exponent, y->exponent) - e > 400 || e < -400 || e > 400) return std::nullopt;
  std::string xd = x->digits.empty() ? "0" : x->digits + std::string(x->exponent - e, '0');
  std::string yd = y->digits.empty() ? "0" : y->digits + std::string(y->exponent - e, '0');
  bool negative;
  std::string mag;
  if (x->negative == y->negative) {
    mag = AddDigits(xd, yd);
    negative = x->negative;
  } else {
    const size_t w = std::max(xd.size(), yd.size());
    const std::string xp = std::string(w - xd.size(), '0') + xd;
    const std::string yp = std::string(w - yd.size(), '0') + yd;
    const int c = CompareDigits(xp, yp);
    mag = c >= 0 ? SubDigits(xp, yp) : SubDigits(yp, xp);
    negative = c >= 0 ? x->negative : y->negative;
  }
  const size_t nz = mag.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  mag = mag.substr(nz);
  std::string out;
  if (e >= 0) {
    out = mag + std::string(static_cast<size_t>(e), '0');
  } else {
    const size_t frac = static_cast<size_t>(-e);
    if (mag.size() <= frac) mag = std::string(frac - mag.size() + 1, '0') + mag;
    out = mag.substr(0, mag.size() - frac) + "." + mag.substr(mag.size() - frac);
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return (negative ? "-" : "") + out;
}

// A difference as a JSON value: a number when JSON writes that number back the same,
// else its exact text.
json::Value DifferenceValue(const std::string& text) {
  if (text.find('.') == std::string::npos) {
    if (auto i = util::ParseStrictInt64(text)) return json::Value(*i);
    return json::Value(text);
  }
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (json::Encode(json::Value(d)) == text) return json::Value(d);
  return json::Value(text);
}

// ----- hyper-parameters -------------------------------------------------------

// A block-style YAML mapping flattened to dotted names with their values as
// text ("algorithm.learning_rate" -> "0.0003"); list items get [i]. Anything
// else (flow collections, block scalars) stays the text of its line.
std::vector<std::pair<std::string, std::string>> FlattenYAML(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::pair<size_t, std::string>> path;  // indent, name
  std::vector<std::pair<size_t, size_t>> counters;   // indent of a list, next index
  for (std::string_view line : util::Split(std::string(text), '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    std::string_view body = line.substr(indent);
    if (body.starts_with("#") || body == "---") continue;
    while (!path.empty() && path.back().first >= indent) path.pop_back();
    while (!counters.empty() && counters.back().first > indent) counters.pop_back();
    std::string prefix;
    for (const auto& [_, name] : path) prefix += (prefix.empty() ? "" : ".") + name;
    if (body.starts_with("- ") || body == "-") {
      if (counters.empty() || counters.back().first != indent) counters.push_back({indent, 0});
      const std::string name = prefix + "[" + std::to_string(counters.back().second++) + "]";
      out.emplace_back(name, std::string(util::TrimSpace(body.substr(1))));
      continue;
    }
    const size_t colon = body.find(": ");
    const bool bare = body.ends_with(":");
    if (colon == std::string_view::npos && !bare) {
      out.emplace_back(prefix.empty() ? std::string(body) : prefix, std::string(body));
      continue;
    }
    const std::string key(
        util::TrimSpace(body.substr(0, colon == std::string_view::npos ? body.size() - 1 : colon)));
    std::string value =
        colon == std::string_view::npos ? "" : std::string(util::TrimSpace(body.substr(colon + 2)));
    if (const size_t hash = value.find(" #");
        hash != std::string::npos && value[0] != '"' && value[0] != '\'') {
      value = std::string(util::TrimSpace(value.substr(0, hash)));
    }
    std::string name = prefix;
    if (!name.empty()) name += '.';
    name += key;
    if (value.empty()) {
      path.push_back({indent, key});
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

// A task's hyper-parameters by name: the file content flattened, or an object's
// members (nested ones dotted) when the platform sends them as JSON.
void FlattenJSON(const json::Value& v, const std::string& prefix,
                 std::vector<std::pair<std::string, std::string>>& out) {
  if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) {
      std::string name = prefix;
      if (!name.empty()) name += '.';
      name += k;
      FlattenJSON(m, name, out);
    }
  } else {
    out.emplace_back(prefix, v.is_string() ? v.as_string() : json::Encode(v));
  }
}

std::vector<std::pair<std::string, std::string>> HyperParameters(const json::Value& data) {
  std::vector<std::pair<std::string, std::string>> out;
  if (data.is_object()) {
    if (const json::Value* c = data.find("hpFileContent"); c != nullptr && c->is_string()) {
      return FlattenYAML(c->as_string());
    }
    FlattenJSON(data, "", out);
  } else if (!data.is_null()) {
    out.emplace_back("", data.is_string() ? data.as_string() : json::Encode(data));
  }
  return out;
}

// ----- chart data ---------------------------------------------------------------

// A task's last value: as a number where JSON writes it back with the same value, else
// the text the server sent (digits a double cannot keep); number is that text for the
// arithmetic.
struct Last {
  json::Value value;
  std::optional<std::string> number;
};

bool SameDecimal(std::string_view a, std::string_view b) {
  const auto x = ParseDecimal(a), y = ParseDecimal(b);
  return x && y && x->negative == y->negative && x->digits == y->digits &&
         x->exponent == y->exponent;
}

// The value at the greatest step (of equal steps the later), read from the answer's
// text; null without points.
Last LastOf(const json::RawValue& data) {
  std::optional<json::RawValue> points =
      data.is_object() ? json::RawFind(data, "points") : std::nullopt;
  if (!points || !points->is_array()) return {};
  std::optional<json::RawValue> best;
  double bestStep = 0;
  json::RawForEachElement(*points, [&](const json::RawValue& p) {
    if (!p.is_object()) return true;
    const std::optional<json::RawValue> value = json::RawFind(p, "value");
    if (!value) return true;
    double s = 0;
    if (const std::optional<json::RawValue> step = json::RawFind(p, "step")) {
      const json::Value v = json::RawDecode(*step);
      if (v.is_number()) {
        s = v.as_double();
      } else if (v.is_string()) {
        s = std::strtod(v.as_string().c_str(), nullptr);
      }
    }
    if (!best || s >= bestStep) {
      best = value;
      bestStep = s;
    }
    return true;
  });
  if (!best) return {};
  Last last{json::RawDecode(*best), std::nullopt};
  if (best->is_number()) {
    const std::string sent(json::RawLiteral(*best));
    if (!SameDecimal(sent, json::Encode(last.value))) last.value = json::Value(sent);
    last.number = sent;
  } else if (last.value.is_string() && ParseDecimal(util::TrimSpace(last.value.as_string()))) {
    last.number = std::string(util::TrimSpace(last.value.as_string()));
  }
  return last;
}

// The table's column for task i; appended rather than "v" + string, whose inlined
// copy GCC 12 takes for an overlap at -O3 (-Wrestrict).
std::string ColumnKey(char prefix, size_t i) {
  std::string key(1, prefix);
  key += std::to_string(i);
  return key;
}

std::string CellOf(const json::Value& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.as_string() : json::Encode(v);
}

std::string RenderCompareTable(const sh::Runtime& rt, const json::Object& data,
                               const std::vector<std::string>& ids) {
  // The width is the run's, as for --table.
  output::TableStyle style{output::TerminalWidth(::fileno(rt.io.out), rt.io.OutIsTerminal()),
                           false};
  std::string out;
  auto header = [](const std::string& id) {
    return util::EscapeForTerminal(id, util::TerminalLayout::Cell);
  };
  const json::Array& hps = data.find("hyperparameters")->as_array();
  if (hps.empty()) {
    out += "no hyper-parameters differ\n";
  } else {
    output::TableSpec spec;
    spec.listKey = "rows";
    spec.columns.push_back({"HYPER-PARAMETER", "name", {}, {}, true});
    json::Array rows;
    for (const json::Value& h : hps) {
      json::Object row{{"name", h.find("name")->as_string()}};
      const json::Array& values = h.find("values")->as_array();
      for (size_t i = 0; i < values.size(); ++i) {
        row.set(ColumnKey('v', i), CellOf(values[i]));
      }
      rows.emplace_back(std::move(row));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      spec.columns.push_back({header(ids[i]), "v" + std::to_string(i), {}, {}});
    }
    json::Value list(json::Object{{"rows", std::move(rows)}});
    out += output::RenderTable(&list, spec, style);
  }
  const json::Array& charts = data.find("charts")->as_array();
  out += "\n";
  if (charts.empty()) {
    out += "no chart keys in common\n";
    return out;
  }
  output::TableSpec spec;
  spec.listKey = "rows";
  spec.columns.push_back({"CHART KEY", "key", {}, {}, true});
  for (size_t i = 0; i < ids.size(); ++i) {
    spec.columns.push_back({header(ids[i]), "v" + std::to_string(i), {}, {}});
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    spec.columns.push_back({ids.size() == 2 ? "DIFFERENCE" : "\u0394 " + header(ids[i]),
                            "d" + std::to_string(i),
                            {},
                            {}});
  }
  json::Array rows;
  for (const json::Value& c : charts) {
    json::Object row{{"key", c.find("data_key")->as_string()}};
    const json::Array& last = c.find("last")->as_array();
    const json::Array& diff = c.find("difference")->as_array();
    for (size_t i = 0; i < last.size(); ++i) row.set(ColumnKey('v', i), CellOf(last[i]));
    for (size_t i = 1; i < diff.size(); ++i) row.set(ColumnKey('d', i), CellOf(diff[i]));
    rows.emplace_back(std::move(row));
  }
  json::Value list(json::Object{{"rows", std::move(rows)}});
  out += output::RenderTable(&list, spec, style);
  return out;
}

struct CompareFlags {
  std::vector<std::string> taskIDs;
};

Status RunCompare(cli::Command& self, const CompareFlags& f) {
  sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
  std::vector<std::string> ids;
  for (const std::string& t : f.taskIDs) {
    if (!util::IsBlank(t)) ids.emplace_back(util::TrimSpace(t));
  }
  if (ids.size() < 2) {
    return sh::EmitLocalError(
        rt, {.label = kCompareLabel,
             .code = output::ErrorCode::InvalidArgument,
             .message = "two task ids or more are needed",
             .hint = "use --task-id A --task-id B",
             .input = json::Value(json::Object{{"task-id", ids.size() == 1 ? ids[0] : ""}})});
  }
  int64_t requests = 0;
  output::Envelope last;
  auto get = [&](const sh::Call& call) -> Result<json::Value> {
    sh::Fetched got = QUOLL_TRY(sh::Fetch(rt, call));
    ++requests;
    if (!got.env.Success) return std::unexpected(sh::PresentFailure(rt, got.env));
    json::Value data = got.env.Data ? std::move(*got.env.Data) : json::Value();
    last = std::move(got.env);
    return data;
  };
  // The chart data is read as the server wrote it, so the last value keeps its digits.
  auto lastOf = [&](const std::string& id, const std::string& key) -> Result<Last> {
    const sh::Call call{.label = std::string(kCompareLabel),
                        .method = "POST",
                        .path = "/task/data/info",
                        .body = json::Value(json::Object{{"task_id", id}, {"data_key", key}}),
                        .options = {.RawPayload = true}};
    client::Result res = QUOLL_TRY(sh::FetchResult(rt, call));
    ++requests;
    sh::Decision d = sh::Decide(res);
    Last found;
    if (d.success && d.rawData) {
      found = LastOf(*d.rawData);
    } else if (d.success) {
      const std::string text = json::Encode(d.data.value_or(json::Value()));
      json::RawIndex index;
      if (json::IndexRaw(text, index)) found = LastOf(json::RawRoot(text, index));
    }
    const bool ok = d.success;
    last = sh::EnvelopeOf(rt, call, res, std::move(d));
    if (!ok) return std::unexpected(sh::PresentFailure(rt, last));
    last.RawData.reset();  // it points into res
    last.Data.reset();
    return found;
  };
  // Hyper-parameters: each task's, then only the names whose values differ.
  std::vector<std::vector<std::pair<std::string, std::string>>> hp;
  std::vector<std::vector<std::string>> keys;
  for (const std::string& id : ids) {
    const std::string seg = sh::EscapePathSegment(id);
    hp.push_back(HyperParameters(QUOLL_TRY(get(
        {.label = std::string(kCompareLabel), .method = "GET", .path = "/task/hp/info/" + seg}))));
    json::Value k = QUOLL_TRY(get(
        {.label = std::string(kCompareLabel), .method = "GET", .path = "/task/data/keys/" + seg}));
    std::vector<std::string> names;
    if (k.is_array()) {
      for (const json::Value& n : k.as_array()) {
        if (n.is_string() && std::find(names.begin(), names.end(), n.as_string()) == names.end()) {
          names.push_back(n.as_string());
        }
      }
    }
    keys.push_back(std::move(names));
  }
  std::vector<std::string> names;
  for (const auto& task : hp) {
    for (const auto& [n, _] : task) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  json::Array hps;
  for (const std::string& n : names) {
    json::Array values;
    for (const auto& task : hp) {
      // The last of a repeated name counts, as YAML readers take it.
      std::optional<std::string> v;
      for (const auto& [m, value] : task) {
        if (m == n) v = value;
      }
      values.emplace_back(v ? json::Value(*v) : json::Value());
    }
    const bool same = std::all_of(values.begin(), values.end(), [&](const json::Value& v) {
      return json::Encode(v) == json::Encode(values[0]);
    });
    if (!same) hps.emplace_back(json::Object{{"name", n}, {"values", std::move(values)}});
  }
  // Chart keys all tasks have, in the first task's order, and the last value of each.
  json::Array charts;
  for (const std::string& key : keys[0]) {
    const bool shared =
        std::all_of(keys.begin(), keys.end(), [&](const std::vector<std::string>& k) {
          return std::find(k.begin(), k.end(), key) != k.end();
        });
    if (!shared) continue;
    std::vector<Last> lasts;
    for (const std::string& id : ids) lasts.push_back(QUOLL_TRY(lastOf(id, key)));
    json::Array lastValues, diffs;
    for (const Last& l : lasts) {
      lastValues.push_back(l.value);
      const std::optional<std::string>& first = lasts[0].number;
      std::optional<std::string> d =
          first && l.number ? Difference(*first, *l.number) : std::nullopt;
      diffs.emplace_back(d ? DifferenceValue(*d) : json::Value());
    }
    charts.emplace_back(json::Object{
        {"data_key", key}, {"last", std::move(lastValues)}, {"difference", std::move(diffs)}});
  }
  json::Array taskList;
  for (const std::string& id : ids) taskList.emplace_back(id);
  json::Object data{{"tasks", std::move(taskList)},
                    {"hyperparameters", std::move(hps)},
                    {"charts", std::move(charts)}};
  if (rt.Table && !rt.Jq) {
    sh::ClearProgress(rt);
    return rt.Outcome().OnText(RenderCompareTable(rt, data, ids), true);
  }
  output::Envelope env = std::move(last);
  env.Success = true;
  env.Data = json::Value(std::move(data));
  env.RawData.reset();
  env.Meta.RequestCount = requests;
  return sh::Present(rt, env);
}

}  // namespace

std::unique_ptr<cli::Command> newCompareCommand() {
  auto f = std::make_shared<CompareFlags>();
  auto cmd = sh::NewLeaf(
      {.use = "compare",
       .short_help = "Compare tasks: differing hyper-parameters and last chart values",
       .long_help =
           "Compare tasks: the hyper-parameters that differ and the last chart values.\n\n"
           "Reads each task's hyper-parameters and chart keys, and for every chart key all\n"
           "the tasks have, the last value of each (the value at the greatest step). The\n"
           "envelope's data holds tasks (the ids in the order given), hyperparameters (only\n"
           "those that differ: name, and values, one per task, null where a task has none)\n"
           "and charts (data_key, last, one per task, and difference, each task's last value\n"
           "minus the first task's, worked out exactly on the numbers as sent; each a number,\n"
           "or its text where a number would not keep every digit). --table shows both as\n"
           "aligned columns.",
       .example = "  quoll task compare --task-id \"task_a\" --task-id \"task_b\"\n"
                  "  quoll task compare --task-id \"task_a\" --task-id \"task_b\" --task-id "
                  "\"task_c\" --table",
       .reads = true});
  cmd->StringListFlag(&f->taskIDs, "task-id", "task id, repeated: two or more (required)")
      .required = true;
  cmd->run = [f](cli::Command& self, const cli::Args&) { return RunCompare(self, *f); };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
