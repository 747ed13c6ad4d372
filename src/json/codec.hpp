// JSON text <-> Value, with the exact output rules of the program:
// - members in byte-wise key order (Object keeps that order), records in the
//   order the caller writes their fields;
// - strings: \" \\ \b \f \n \r \t, other controls as \u00XX (lower-case hex),
//   < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, each byte of
//   invalid UTF-8 as \ufffd, other non-ASCII unescaped;
// - Int/Uint and wider integer literals (Value::FromDigits) as plain digits, the
//   latter as the text wrote them, as other literals kept by FromDigits; doubles
//   in the shortest form that reads back to the
//   same value, plain digits for magnitudes in [1e-6, 1e21) or zero, otherwise
//   exponent form with sign and no leading zero (1e+21, 1e-7);
// - indented form: two spaces per level, "key": value, empty {} and [] on one line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/error.hpp"

namespace quoll::json {

struct RawValue;  // json/raw.hpp

// Decodes one JSON document (surrounding white space allowed). Accepts any valid
// JSON; duplicate keys: the last wins; invalid UTF-8 inside strings becomes U+FFFD;
// integer literals (no fraction, no exponent) that fit int64/uint64 stay exact,
// longer ones keep their digits beside their double (Value::FromDigits), and so
// does a literal of more digits than its double's shortest text, when that text
// stands for another number (1.00000000000000000001); every other number becomes
// a double. Errors carry the reason in this wording:
//   "unexpected end of JSON input"
//   "invalid character 'x' looking for beginning of value"
//   "invalid character 'x' after top-level value"
//   "invalid character 'x' after object key", "... after object key:value pair",
//   "... after array element", "... in string literal", "... in numeric literal",
//   "... looking for beginning of object key string", "... in literal true (expecting 'r')"
// (the character shown as a quoted char; control characters like '\n' escaped).
// Nesting deeper than 10000 levels is an error ("exceeded max depth").
[[nodiscard]] Result<Value> Decode(std::string_view text);

struct DecodeOptions {
  // Called about every `progress_every` bytes with the length of the leading part
  // of the text the decoder will not read again, so a caller that mapped a large
  // input can release it while the tree grows.
  std::function<void(size_t consumed)> on_progress;
  size_t progress_every = size_t{4} << 20;
};
[[nodiscard]] Result<Value> Decode(std::string_view text, const DecodeOptions& options);

// Streaming encoder. Output accumulates in an internal buffer; with a sink, the
// buffer is handed to the sink whenever it grows past ~1 MiB and at Finish(), so a
// large document never needs a second full copy in memory.
// Compact: no white space. Indented: the layout described at the top.
enum class Layout { Compact, Indented };
// Terminal: for a text bound for a terminal, DEL and the characters of
// the terminal marks of util::IsTerminalMark (C1 controls, bidirectional marks) are written as
// \uXXXX too, in strings and keys alike: the same JSON value, nothing that drives the terminal.
enum class Escaping { Plain, Terminal };

class Encoder {
 public:
  using Sink = std::function<bool(std::string_view)>;  // false: write failed

  // The text goes to the sink in pieces of about flush_at bytes: a writer that
  // hands them on as they come holds no more than that of a long value.
  static constexpr size_t kFlushAt = size_t{1} << 20;
  explicit Encoder(Layout layout, Sink sink = {}, Escaping escaping = Escaping::Plain,
                   size_t flush_at = kFlushAt);

  void WriteValue(const Value& v);  // a whole value at the current position
  void WriteString(std::string_view s);
  void WriteInt(int64_t v);
  void WriteBool(bool b);
  void WriteNull();
  // A value straight from a validated text (json/raw.hpp), written as WriteValue
  // would write its decoded tree.
  void WriteRaw(const RawValue& v);
  // A number already in its output text (digits a double would not keep).
  void WriteNumberText(std::string_view text);

  // Records written field by field, in the caller's order.
  void BeginObject();
  void Key(std::string_view key);  // before each member's value
  void EndObject();                // "{}" when no member was written
  void BeginArray();
  void EndArray();

  // Flushes to the sink (if any). False when any sink call failed.
  bool Finish();
  // Without a sink: the text written so far (moved out).
  std::string Take();

 private:
  void BeforeValue();
  void Newline();
  void MaybeFlush();
  void WriteNested(const Value& v, size_t depth);
  void WriteQuoted(std::string_view s);

  bool indent_;
  bool terminal_;
  size_t flush_at_;
  Sink sink_;
  bool sink_failed_ = false;
  std::string buf_;
  struct Frame {
    bool object;
    bool empty;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Convenience: the whole value as text (compact, or indented without a final newline).
std::string Encode(const Value& v, Layout layout = Layout::Compact);

// Appends the quoted, escaped string.
void AppendQuoted(std::string& out, std::string_view s, Escaping escaping = Escaping::Plain);
// Appends a double in the output number form.
void AppendDouble(std::string& out, double d);

}  // namespace quoll::json
