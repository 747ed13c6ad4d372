// `task compare`: the hyper-parameters that differ between tasks and the last
// value of every chart key they share, with the differences worked out exactly.
#include <algorithm>
#include <charconv>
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
#include "config/yaml/document.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
#include "output/table.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands::task_cmd {

namespace {

namespace sh = shared;

// Everything hangs off one run function: for each task id it fetches the hyper-parameters and the
// list of chart keys, and then, for each key shared by all tasks, it makes one further request per
// task. Hyper-parameters from YAML or JSON are flattened into name, text and comparison-key
// triples, and a name is reported when its comparison keys are not all equal. Chart numbers stay
// decimal text from the server's answer through the subtraction, so a double never takes part in
// the arithmetic. The result is one JSON object, either rendered as two tables or sent in the
// envelope left by the last request. Lists are parallel throughout: position i always belongs to
// the i-th task id.
constexpr std::string_view kCompareLabel = "quoll task compare";

// ----- exact decimal arithmetic on the numbers as JSON writes them ------------

struct Decimal {
  // ParseDecimal produces one normal form: zero is never negative and has exponent 0, and non-zero
  // digits end in a non-zero digit. SameDecimal and NumberKey compare field by field and depend on
  // this.
  bool negative = false;
  std::string digits;  // no leading zeros; empty for zero
  long exponent = 0;   // value = digits * 10^exponent
};

// Reads an optional sign, digits with at most one dot, and an optional exponent. The whole text
// must match: spaces, hex and words such as "nan" give nullopt, so callers trim first. Example:
// "12.50" collects digits 1250 with exponent -2, then normalizes to 125 with exponent -1.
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
      // Each digit after the dot makes the collected integer ten times too large, which the
      // exponent takes back.
      if (dot) --exp;
      any = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  // Rejects an empty text, a lone sign and a lone dot, while "5." and ".5" still pass.
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long e = 0;
    bool expDigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Stops accumulating once e reaches 100000, so a long run of exponent digits cannot overflow
      // the long; the remaining digits are still consumed. Difference refuses magnitudes far below
      // that.
      if (e < 100000) e = e * 10 + (s[i] - '0');
      expDigits = true;
    }
    if (!expDigits) return std::nullopt;
    // Added to the count from the fraction, not assigned: "1.25e3" has -2 from its two decimals
    // and +3 written, giving 125 with exponent 1, which is 1250.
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
  // Zero loses its exponent and its sign, so "0", "-0.00" and "0e7" all end up identical.
  d.exponent = digits.empty() ? 0 : exp;
  if (digits.empty()) d.negative = false;
  return d;
}

// |a| compared with |b| for digit strings of equal length.
int CompareDigits(const std::string& a, const std::string& b) {
  // For digit strings of equal length, text order is numeric order. That is why Difference pads
  // the shorter one with leading zeros before calling.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string AddDigits(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Works from the last digit backwards, treating the shorter number as if it had leading zeros.
  // The loop runs once more while a carry is left: 95 + 7 writes 2, then 0, then the carried 1,
  // and is reversed to 102.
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
    // s lies between -10 and 9. Adding 10 before the remainder gives the right digit in both
    // cases, and a negative s borrows one from the next place. With a smaller than b the last
    // borrow would be lost, so the caller orders the operands by magnitude.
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
  // Subtraction is done as adding the negated a to b. For a = "130.5" and b = "2.032", x is 2032
  // with exponent -3 and y becomes minus 1305 with exponent -1.
  auto x = ParseDecimal(b), y = ParseDecimal(a);
  if (!x || !y) return std::nullopt;
  y->negative = !y->negative && !y->digits.empty();
  // Zero takes the other operand's exponent, so it neither forces padding nor trips the range
  // limit below.
  if (x->digits.empty()) x->exponent = y->exponent;
  if (y->digits.empty()) y->exponent = x->exponent;
  const long e = std::min(x->exponent, y->exponent);
  // Aligning two numbers costs one padding zero per step of exponent distance. The limit of 400
  // bounds the length of the strings built here and of the plain decimal written at the end.
  if (std::max(x->exponent, y->exponent) - e > 400 || e < -400 || e > 400) return std::nullopt;
  // Both operands become integers in units of 10^e. In the example e is -3, so xd is "2032" and yd
  // is "130500".
  std::string xd = x->digits.empty() ? "0" : x->digits + std::string(x->exponent - e, '0');
  std::string yd = y->digits.empty() ? "0" : y->digits + std::string(y->exponent - e, '0');
  bool negative;
  std::string mag;
  // Equal signs add the magnitudes and keep the sign; otherwise the smaller magnitude is taken
  // from the larger, whose sign wins. In the example 130500 - 2032 = 128468 with y's minus sign.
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
  // Equal operands leave only zeros, and returning here keeps a sign from being put before the 0.
  if (nz == std::string::npos) return "0";
  mag = mag.substr(nz);
  std::string out;
  if (e >= 0) {
    out = mag + std::string(static_cast<size_t>(e), '0');
  } else {
    const size_t frac = static_cast<size_t>(-e);
    // Ensures at least one digit before the dot: magnitude "5" with three decimals gets three
    // zeros in front, "0005", and is written 0.005.
    if (mag.size() <= frac) mag = std::string(frac - mag.size() + 1, '0') + mag;
    out = mag.substr(0, mag.size() - frac) + "." + mag.substr(mag.size() - frac);
    while (out.back() == '0') out.pop_back();
    // Once the fraction is all zeros the dot goes too: 2.5 - 1.5 is 10 tenths, first "1.0", then
    // "1". Zeros of the whole part are kept, since the trimming stops at the dot.
    if (out.back() == '.') out.pop_back();
  }
  return (negative ? "-" : "") + out;
}

// A difference as a JSON value: a number when JSON writes that number back the same,
// else its exact text.
json::Value DifferenceValue(const std::string& text) {
  if (text.find('.') == std::string::npos) {
    // A whole number outside the 64-bit range does not parse here and stays text, so no digits are
    // rounded away.
    if (auto i = util::ParseStrictInt64(text)) return json::Value(*i);
    return json::Value(text);
  }
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The round trip is compared as text, so a value whose double is encoded with other digits, or
  // in another notation, is kept as a string.
  if (json::Encode(json::Value(d)) == text) return json::Value(d);
  return json::Value(text);
}

// ----- hyper-parameters -------------------------------------------------------

// name.key, or key at the top.
std::string Dotted(const std::string& name, const std::string& key) {
  // With no prefix the key stands alone, which avoids a leading dot on top-level names.
  if (name.empty()) return key;
  std::string out = name;
  out += '.';
  out += key;
  return out;
}

// One hyper-parameter: its dotted name ("algorithm.learning_rate", list items [i]),
// its value as written, and what its value is, for comparing ("0.001" and "1.0e-3"
// are one number; "~" and "null" are both null).
struct Param {
  // Tasks are matched by name, text is what the user sees, and value is only compared, never
  // shown. The first letter of value marks the kind, so the string "1" (S1) and the number 1
  // (D1e0) count as different.
  std::string name;
  std::string text;
  std::string value;
};

// A number's value as a key: the exact decimal, whatever form it was written in.
std::string NumberKey(std::string_view text) {
  // Both "0.001" and "1.0e-3" come out as "1e-3", and zero in any decimal form is "0e0".
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Hex and octal integers are turned into decimal text and passed through again, so 0x10 and 16
  // share the key "16e0". The decimal text has no such prefix, so the recursion ends after one
  // level.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    uint64_t v = 0;
    const auto [p, ec] =
        std::from_chars(t.data() + 2, t.data() + t.size(), v, t[1] == 'x' ? 16 : 8);
    // The number must fit 64 bits and use up all the text; if not, the lowercased text at the end
    // serves as the key.
    if (ec == std::errc() && p == t.data() + t.size()) {
      return NumberKey((negative ? "-" : "") + std::to_string(v));
    }
  }
  if (auto d = ParseDecimal(text)) {
    return std::string(d->negative ? "-" : "") + (d->digits.empty() ? "0" : d->digits) + "e" +
           std::to_string(d->exponent);
  }
  return util::ToLowerASCII(text);  // .inf, -.Inf, .NaN
}

// Walks the tree depth first and adds one Param per leaf, in document order. A learning rate in
// the second item of a list named groups is called "groups[1].lr" when its key is lr.
void FlattenNode(const config::yaml::Node& n, const std::string& name, std::vector<Param>& out) {
  using K = config::yaml::Node::Kind;
  switch (n.kind) {
    case K::Map:
      // An empty map has no leaves, so it gets an entry of its own; without it, a task with {}
      // would look the same as one lacking the name. Empty sequences are treated likewise.
      if (n.members.empty()) out.push_back({name, "{}", "M"});
      for (const auto& [k, v] : n.members) FlattenNode(v, Dotted(name, k), out);
      return;
    case K::Sequence:
      if (n.items.empty()) out.push_back({name, "[]", "A"});
      for (size_t i = 0; i < n.items.size(); ++i) {
        FlattenNode(n.items[i], name + "[" + std::to_string(i) + "]", out);
      }
      return;
    case K::Null:
      // A key with nothing after it has no text, so "null" is shown to tell it from a name the
      // task lacks. Its comparison key is the same for each spelling of null.
      out.push_back({name, n.text.empty() ? "null" : n.text, "N"});
      return;
    case K::Bool:
      out.push_back({name, n.text, "B" + util::ToLowerASCII(n.text)});
      return;
    case K::Number:
      out.push_back({name, n.text, "D" + NumberKey(n.text)});
      return;
    case K::String:
      out.push_back({name, n.text, "S" + n.text});
      return;
  }
}

// The same for hyper-parameters the platform sends as JSON members.
void FlattenJSON(const json::Value& v, const std::string& prefix, std::vector<Param>& out) {
  // Only objects are descended into. An array is kept as one entry, compared by its encoded text,
  // and an object without members adds no entry.
  if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) {
      FlattenJSON(m, Dotted(prefix, k), out);
    }
  } else if (v.is_string()) {
    out.push_back({prefix, v.as_string(), "S" + v.as_string()});
  } else {
    const std::string text = json::Encode(v);
    out.push_back(
        {prefix, text, v.is_number() ? "D" + NumberKey(text) : (v.is_null() ? "N" : "B" + text)});
  }
}

struct HyperParams {
  std::vector<Param> params;
  std::string error;  // the file is no YAML the reader takes: why
};

// A task's hyper-parameters: the file's content read as YAML, or an object's members
// when the platform sends them as JSON.
HyperParams HyperParameters(const json::Value& data) {
  HyperParams out;
  if (data.is_object()) {
    // Text under this member takes precedence, and the other members of the answer are then
    // ignored. If the member is absent or not a string, the object itself is flattened.
    if (const json::Value* c = data.find("hpFileContent"); c != nullptr && c->is_string()) {
      auto doc = config::yaml::ReadDocument(c->as_string());
      if (!doc) {
        // A YAML error is recorded and not returned as a failure, so the comparison goes on; this
        // task then has no parameters and shows null for each name.
        out.error = "the hyper-parameters are not valid YAML: " + doc.error().text();
      } else {
        FlattenNode(*doc, "", out.params);
      }
      return out;
    }
    FlattenJSON(data, "", out.params);
  } else if (!data.is_null()) {
    FlattenJSON(data, "", out.params);
  }
  return out;
}

// ----- chart data ---------------------------------------------------------------

// A task's last value: as a number where JSON writes it back with the same value, else
// the text the server sent (digits a double cannot keep); number is that text for the
// arithmetic.
struct Last {
  // value goes into the output, while number is set only if ParseDecimal can be expected to read
  // it; a task without number gets a null difference.
  json::Value value;
  std::optional<std::string> number;
};

bool SameDecimal(std::string_view a, std::string_view b) {
  // Field comparison is enough because ParseDecimal normalizes: "1.50" and "15e-1" are both 15
  // with exponent -1. If either text is no decimal, the answer is false.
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
    // A point without a step counts as step 0, as does one whose step is text that does not start
    // with a number.
    if (const std::optional<json::RawValue> step = json::RawFind(p, "step")) {
      const json::Value v = json::RawDecode(*step);
      if (v.is_number()) {
        s = v.as_double();
      } else if (v.is_string()) {
        s = std::strtod(v.as_string().c_str(), nullptr);
      }
    }
    // The first point with a value is taken whatever its step, so negative steps work too. A value
    // of null also counts: at the greatest step it wins and the result is null.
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
    // The decoded number is encoded again and compared by value, so a mere change of notation
    // keeps it a number. If digits were lost, the sent text replaces it as a string.
    if (!SameDecimal(sent, json::Encode(last.value))) last.value = json::Value(sent);
    last.number = sent;
  } else if (last.value.is_string() && ParseDecimal(util::TrimSpace(last.value.as_string()))) {
    // Servers may send numbers as strings; such a value is shown as sent, but its trimmed text
    // still takes part in the differences.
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
  // A missing value becomes a blank cell, and strings appear without the quotes that encoding
  // would add.
  if (v.is_null()) return "";
  return v.is_string() ? v.as_string() : json::Encode(v);
}

// Expects the object RunCompare builds: the lookups are dereferenced without a check, so renaming
// or dropping a member there must be matched here.
std::string RenderCompareTable(const sh::Runtime& rt, const json::Object& data,
                               const std::vector<std::string>& ids) {
  // The width is the run's, as for --table.
  output::TableStyle style{output::TerminalWidth(::fileno(rt.io.out), rt.io.OutIsTerminal()),
                           false};
  std::string out;
  // Ids and error texts come from outside the program, so they are escaped before they reach the
  // terminal.
  auto header = [](const std::string& id) {
    return util::EscapeForTerminal(id, util::TerminalLayout::Cell);
  };
  for (const json::Value& e : data.find("hyperparameter_errors")->as_array()) {
    out += header(e.find("task_id")->as_string()) + ": " +
           util::EscapeForTerminal(e.find("error")->as_string(), util::TerminalLayout::Cell) + "\n";
  }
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
        // The row key must equal the key of the task's column, v0 for the first task, v1 for the
        // second, or the cell would not be found.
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
  // Starts at 1 because the first task is the baseline. Two tasks need a single column called
  // DIFFERENCE; with three, the second and third each get one named after their id.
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
    // One flag value may hold several ids, so the count is checked after splitting. Repeated ids
    // are kept, and each gets its own column.
    for (std::string& id : sh::TrimmedItem(t)) ids.push_back(std::move(id));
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
  // Fetches one answer, counts it and hands back its data, leaving the envelope without data in
  // last for the final output. A failed answer is presented here, and its status ends the whole
  // command through QUOLL_TRY.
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
      // Without a raw payload the decoded data is encoded again so that LastOf has text to read.
      // The index and the raw value refer to that text, which therefore has to live until LastOf
      // has returned its own copies.
      const std::string text = json::Encode(d.data.value_or(json::Value()));
      json::RawIndex index;
      if (json::IndexRaw(text, index)) found = LastOf(json::RawRoot(text, index));
    }
    // Saved before d is moved into the envelope.
    const bool ok = d.success;
    last = sh::EnvelopeOf(rt, call, res, std::move(d));
    if (!ok) return std::unexpected(sh::PresentFailure(rt, last));
    last.RawData.reset();  // it points into res
    last.Data.reset();
    return found;
  };
  // Hyper-parameters: each task's, then only the names whose values differ.
  std::vector<HyperParams> hp;
  // Filled in the same loop as hp, one entry per id, so both can be indexed by task position.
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
        // Dropping repeated keys keeps a chart from being requested and listed twice. An answer
        // that is no array simply leaves the task without keys.
        if (n.is_string() && std::find(names.begin(), names.end(), n.as_string()) == names.end()) {
          names.push_back(n.as_string());
        }
      }
    }
    keys.push_back(std::move(names));
  }
  std::vector<std::string> names;
  json::Array unread;
  for (size_t i = 0; i < hp.size(); ++i) {
    if (!hp[i].error.empty()) {
      unread.emplace_back(json::Object{{"task_id", ids[i]}, {"error", hp[i].error}});
    }
    for (const Param& p : hp[i].params) {
      // Names keep the order of first appearance: the first task's in full, then those only later
      // tasks have.
      if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
    }
  }
  json::Array hps;
  for (const std::string& n : names) {
    json::Array values;
    std::vector<std::optional<std::string>> what;
    for (const HyperParams& task : hp) {
      const Param* found = nullptr;
      for (const Param& p : task.params) {
        // The search runs to the end, so if a task has a name twice, its last entry counts.
        if (p.name == n) found = &p;
      }
      values.emplace_back(found != nullptr ? json::Value(found->text) : json::Value());
      what.push_back(found != nullptr ? std::optional<std::string>(found->value) : std::nullopt);
    }
    // A missing name is nullopt, which differs from any present value, even an explicit null. So a
    // parameter only some tasks have is always listed.
    const bool same =
        std::all_of(what.begin(), what.end(),
                    [&](const std::optional<std::string>& w) { return w == what[0]; });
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
    lasts.reserve(ids.size());
    // One request per task and shared key: two tasks with three shared keys make 6 here, plus 4
    // before, so 10 in all. One failure ends the command with no partial result.
    for (const std::string& id : ids) lasts.push_back(QUOLL_TRY(lastOf(id, key)));
    json::Array lastValues, diffs;
    for (const Last& l : lasts) {
      lastValues.push_back(l.value);
      const std::optional<std::string>& first = lasts[0].number;
      // The first task is compared with itself, giving 0 when it has a number, so the list stays
      // as long as the task list. If the first task has no number, all differences are null.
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
                    {"hyperparameter_errors", std::move(unread)},
                    {"charts", std::move(charts)}};
  // A jq filter needs the JSON, so it takes precedence over the table.
  if (rt.Table && !rt.Jq) {
    sh::ClearProgress(rt);
    return rt.Outcome().OnText(RenderCompareTable(rt, data, ids), true);
  }
  // The envelope of the last request is reused with its data replaced, and its request count
  // becomes the total for the run.
  output::Envelope env = std::move(last);
  env.Success = true;
  env.Data = json::Value(std::move(data));
  env.RawData.reset();
  env.Meta.RequestCount = requests;
  return sh::Present(rt, env);
}

}  // namespace

std::unique_ptr<cli::Command> newCompareCommand() {
  // The flag parser writes through a pointer into this object and the run callback reads it later,
  // so the callback's shared ownership keeps it alive after this function returns.
  auto f = std::make_shared<CompareFlags>();
  auto cmd = sh::NewLeaf(
      {.use = "compare",
       .short_help = "Compare tasks: differing hyper-parameters and last chart values",
       .long_help =
           "Compare tasks: the hyper-parameters that differ and the last chart values.\n\n"
           "Reads each task's hyper-parameters and chart keys, and for every chart key all\n"
           "the tasks have, the last value of each (the value at the greatest step). The\n"
           "envelope's data holds tasks (the ids in the order given), hyperparameters (only\n"
           "those that differ, by YAML value: name, and values as written, one per task,\n"
           "null where a task has none), hyperparameter_errors (task_id and error for each\n"
           "task whose file is not valid YAML)\n"
           "and charts (data_key, last, one per task, and difference, each task's last value\n"
           "minus the first task's, worked out exactly on the numbers as sent; each a number,\n"
           "or its text where a number would not keep every digit). --table shows both as\n"
           "aligned columns.",
       .example = "  quoll task compare --task-id \"task_a\" --task-id \"task_b\"\n"
                  "  quoll task compare --task-id \"task_a\" --task-id \"task_b\" --task-id "
                  "\"task_c\" --table",
       .reads = true});
  cli::Flag& ids = cmd->StringListFlag(&f->taskIDs, "task-id", "task ids, two or more (required)");
  ids.required = true;
  ids.min_items = 2;
  // Uses the same splitting function as RunCompare, so both agree on what ids a flag value holds.
  ids.item_values = sh::TrimmedItem;
  cmd->run = [f](cli::Command& self, const cli::Args&) { return RunCompare(self, *f); };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
