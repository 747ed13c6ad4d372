#include "config/yaml/writer.hpp"

#include <array>
#include <cstdio>

#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quoll::config::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a scalar can only carry as escapes inside double quotes: controls
// (line feed aside), DEL, C1 controls including NEL, the Unicode line and
// paragraph separators (line breaks for YAML 1.1), the byte-order mark and the
// non-characters U+FFFE/U+FFFF.
bool NeedsEscape(int32_t r) {
  if (r < 0x20) return r != '\n';
  if (r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  return r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

// Scans the text once: does it hold a character that forces double quotes
// (`tab_ok`: a tab is fine, as inside a literal block)? Invalid UTF-8 counts too,
// so that such a text never stands unquoted.
bool HasEscapeOnly(std::string_view s, bool tab_ok) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = util::DecodeRune(s, i, len);
    if (r < 0) return true;
    if (NeedsEscape(r) && !(tab_ok && r == '\t')) return true;
    i += len;
  }
  return false;
}

bool IsNumberLike(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  static constexpr std::array<std::string_view, 6> kSpecial = {".inf", ".Inf", ".INF",
                                                               ".nan", ".NaN", ".NAN"};
  for (auto sp : kSpecial) {
    if (t == sp) return true;
  }
  if (t.empty()) return false;

  // 0x.., 0o.., 0b.. (underscores allowed as YAML 1.1 does).
  if (t.size() > 2 && t[0] == '0') {
    char p = t[1];
    auto all = [&](auto ok) {
      bool digit = false;
      for (char c : t.substr(2)) {
        if (c == '_') continue;
        if (!ok(c)) return false;
        digit = true;
      }
      return digit;
    };
    if (p == 'x' || p == 'X') {
      return all(
          [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    }
    if (p == 'o' || p == 'O') return all([](char c) { return c >= '0' && c <= '7'; });
    if (p == 'b' || p == 'B') return all([](char c) { return c == '0' || c == '1'; });
  }

  if (!IsDigit(t[0]) && t[0] != '.') return false;
  size_t i = 0, n = t.size();
  bool digit = false;
  while (i < n && (IsDigit(t[i]) || t[i] == '_')) digit |= IsDigit(t[i++]);
  // Base 60 (YAML 1.1): 1:20, 190:20:30.15.
  if (i < n && t[i] == ':' && digit) {
    while (i < n && t[i] == ':') {
      ++i;
      size_t start = i;
      while (i < n && (IsDigit(t[i]) || t[i] == '_')) ++i;
      if (i == start) return false;
    }
    if (i < n && t[i] == '.') {
      ++i;
      while (i < n && (IsDigit(t[i]) || t[i] == '_')) ++i;
    }
    return i == n;
  }
  if (i < n && t[i] == '.') {
    ++i;
    // YAML 1.1's float pattern allows further dots after the first.
    while (i < n && (IsDigit(t[i]) || t[i] == '_' || t[i] == '.')) digit |= IsDigit(t[i++]);
  }
  if (!digit) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

// Dates and timestamps all begin yyyy-m: quoting every such text is simpler than
// matching the full timestamp grammar and costs nothing.
bool IsTimestampLike(std::string_view t) {
  if (t.size() < 6) return false;
  for (int k = 0; k < 4; ++k) {
    if (!IsDigit(t[k])) return false;
  }
  return t[4] == '-' && IsDigit(t[5]);
}

bool IsIndicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

// Can the text stand as a plain scalar on one line (as key or value) and read
// back as this very text?
bool PlainOK(std::string_view s) {
  if (s.empty()) return false;
  if (s.find('\n') != std::string_view::npos) return false;
  if (HasEscapeOnly(s, false)) return false;
  if (IsIndicator(s.front())) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos) return false;
  if (s.find(" #") != std::string_view::npos) return false;
  return !ResolvesToNonString(s);
}

// A literal block keeps everything but carriage returns, other controls and
// the characters YAML treats as line breaks; a text made only of line breaks
// reads more clearly as "\n\n".
bool LiteralOK(std::string_view s) {
  if (s.find_first_not_of('\n') == std::string_view::npos) return false;
  return !HasEscapeOnly(s, true);
}

void AppendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

bool ResolvesToNonString(std::string_view s) {
  // Null, the YAML 1.1 and 1.2 booleans, the merge key and the 1.1 value key.
  static constexpr std::array<std::string_view, 28> kWords = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  if (s.empty()) return true;
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return IsNumberLike(s) || IsTimestampLike(s);
}

Style ValueStyle(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) {
    return LiteralOK(s) ? Style::Literal : Style::DoubleQuoted;
  }
  return PlainOK(s) ? Style::Plain : Style::DoubleQuoted;
}

Style KeyStyle(std::string_view s) { return PlainOK(s) ? Style::Plain : Style::DoubleQuoted; }

std::string DoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = util::DecodeRune(s, i, len);
    if (r < 0) {
      // No escape denotes a lone byte; the byte itself passes through a
      // double-quoted scalar unchanged.
      out.push_back(s[i]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\n') {
      out += "\\n";
    } else if (!NeedsEscape(r)) {
      out.append(s.substr(i, len));
    } else if (std::string_view e = util::ShortEscape(r); !e.empty()) {
      out += e;
    } else {
      switch (r) {
        case 0:
          out += "\\0";
          break;
        case 0x1B:
          out += "\\e";
          break;
        case 0x2028:
          out += "\\L";
          break;
        case 0x2029:
          out += "\\P";
          break;
        default:
          // \xNN names the code point U+00NN (not a byte). The short escapes \N
          // and \_ are avoided: some readers turn them into lone bytes.
          if (r < 0x100) {
            AppendHex(out, "\\x%02x", static_cast<unsigned>(r));
          } else {
            AppendHex(out, "\\u%04x", static_cast<unsigned>(r));
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

void AppendKey(std::string& out, std::string_view key) {
  if (KeyStyle(key) == Style::Plain) {
    out.append(key);
  } else {
    out += DoubleQuoted(key);
  }
}

void AppendValue(std::string& out, std::string_view value, int indent) {
  switch (ValueStyle(value)) {
    case Style::Plain:
      out.push_back(' ');
      out.append(value);
      out.push_back('\n');
      return;
    case Style::DoubleQuoted:
      out.push_back(' ');
      out += DoubleQuoted(value);
      out.push_back('\n');
      return;
    case Style::Literal:
      break;
  }
  const int content_indent = indent + 4;
  std::string_view body = value;
  bool ends_nl = !body.empty() && body.back() == '\n';
  char chomp = '-';
  if (ends_nl) {
    bool more = body.size() >= 2 && body[body.size() - 2] == '\n';
    chomp = more ? '+' : '\0';
    body.remove_suffix(1);  // the last line break is the block's own
  }
  out += " |";
  // The reader guesses the indentation from the first line unless told.
  if (value.front() == ' ' || value.front() == '\n') out += std::to_string(content_indent - indent);
  if (chomp != '\0') out.push_back(chomp);
  out.push_back('\n');
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty()) out.append(static_cast<size_t>(content_indent), ' ').append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace quoll::config::yaml
