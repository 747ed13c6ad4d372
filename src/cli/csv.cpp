// One CSV record, as list flags read each value: comma-separated fields, double-quote
// quoting with "" for a quote, strict about stray quotes. Only the first record of
// the text counts; empty lines before it are skipped.
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace quoll::cli {
namespace {

// Lets callers ignore the line end: a line is blank when its size equals this, which holds for
// both "" and "\n".
size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Keeps only a view, so the text must outlive the reader.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next line with its '\n' ("\r\n" becomes "\n"); false at the end of the text.
  bool Next(std::string& line) {
    // Counted even when no line is left, so after a failed call the number is one past the last
    // line.
    ++num_line_;
    if (pos_ >= text_.size()) {
      // The quoted-field loop ignores the return value and recognises the end of the text by this
      // empty line.
      line.clear();
      return false;
    }
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    line.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    // Only a last line without '\n' can end in a bare '\r' here. The line is not empty, as pos_
    // was inside the text.
    if (nl == std::string_view::npos && line.back() == '\r') line.pop_back();
    size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line[n - 2] = '\n';
      line.pop_back();
    }
    return true;
  }
  int num_line() const { return num_line_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int num_line_ = 0;
};

Error ParseError(int start_line, int line, size_t column, const char* what) {
  std::string text;
  // The start is named only when the record began on an earlier line than the error.
  if (start_line != line) text = "record on line " + std::to_string(start_line) + "; ";
  text += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
          ": " + what;
  return Error(std::move(text));
}

constexpr const char* kBareQuote = "bare \" in non-quoted field";
constexpr const char* kQuote = "extraneous or missing \" in quoted-field";

// The fields of a record read into one buffer, each ending at its entry of ends.
std::vector<std::string> SplitAt(const std::string& buf, const std::vector<size_t>& ends) {
  // For "abc" with ends 1, 1, 3 the fields are "a", "" and "bc"; a repeated end is an empty field.
  std::vector<std::string> fields;
  fields.reserve(ends.size());
  size_t start = 0;
  for (size_t end : ends) {
    fields.emplace_back(buf.substr(start, end - start));
    start = end;
  }
  return fields;
}

}  // namespace

Result<std::vector<std::string>> ParseCSVRecord(std::string_view text) {
  // Empty text is a record without fields, while text of blank lines only fails with EOF below.
  if (text.empty()) return std::vector<std::string>{};
  LineReader reader(text);
  std::string line;
  bool more = false;
  while ((more = reader.Next(line)) && line.size() == LengthNL(line)) {
  }
  if (!more) return Fail("EOF");

  std::string buf;
  std::vector<size_t> ends;
  const int rec_line = reader.num_line();
  // Unlike num_line(), this does not move past the last line that exists.
  int pos_line = reader.num_line();
  // Columns count bytes from 1.
  size_t col = 1;
  // A view into line, so it must be set again after each Next.
  std::string_view rest = line;
  for (;;) {
    // After a final comma rest is empty or just "\n", and this branch adds the empty last field:
    // "a," gives "a" and "".
    if (rest.empty() || rest[0] != '"') {
      size_t i = rest.find(',');
      std::string_view field = i == std::string_view::npos
                                   ? rest.substr(0, rest.size() - LengthNL(rest))
                                   : rest.substr(0, i);
      if (size_t j = field.find('"'); j != std::string_view::npos) {
        return Fail(ParseError(rec_line, reader.num_line(), col + j, kBareQuote));
      }
      buf += field;
      ends.push_back(buf.size());
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
      col += i + 1;
      continue;
    }
    // Quoted field, possibly over several lines.
    rest.remove_prefix(1);
    col += 1;
    bool next_field = false;
    for (;;) {
      size_t i = rest.find('"');
      if (i != std::string_view::npos) {
        buf += rest.substr(0, i);
        rest.remove_prefix(i + 1);
        col += i + 1;
        if (!rest.empty() && rest[0] == '"') {
          // A doubled quote stands for one: "a""b" in quotes reads as a"b.
          buf += '"';
          rest.remove_prefix(1);
          col += 1;
        } else if (!rest.empty() && rest[0] == ',') {
          rest.remove_prefix(1);
          col += 1;
          ends.push_back(buf.size());
          next_field = true;
          break;
        } else if (LengthNL(rest) == rest.size()) {
          // A closing quote at the line end finishes the record; later lines are not read.
          ends.push_back(buf.size());
          break;
        } else {
          // col is already past the quote, so col - 1 points at it: column 3 for "a"b.
          return Fail(ParseError(rec_line, reader.num_line(), col - 1, kQuote));
        }
      } else if (!rest.empty()) {
        // No closing quote on this line, so the rest goes into the field, line break included.
        buf += rest;
        col += rest.size();
        reader.Next(line);
        rest = line;
        if (!rest.empty()) {
          ++pos_line;
          col = 1;
        }
      } else {
        return Fail(ParseError(rec_line, pos_line, col, kQuote));
      }
    }
    if (!next_field) break;
  }
  return SplitAt(buf, ends);
}

}  // namespace quoll::cli
