/*
 * Turns a JSON value into text for a terminal of a given width. RenderTable picks the layout: an
 * array, or an object with an array under listKey, goes to RenderRows; another object goes to
 * RenderObject; a scalar becomes one line. RenderRows makes its cells before writing anything,
 * since a column is as wide as its widest header or cell, then shrinks the widths to fit. Text
 * from the data is escaped before it is measured, so widths match what is shown.
 */
#include "output/table.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "json/codec.hpp"
#include "util/strings.hpp"
#include "util/width.hpp"
#include "util/write.hpp"

namespace quoll::output {
namespace {

// One line of cell text under the terminal rule; a value that is not a
// string shows as compact JSON.
std::string CellText(const json::Value* v) {
  if (v == nullptr || v->is_null()) return {};
  return util::EscapeForTerminal(v->is_string() ? v->as_string() : json::Encode(*v),
                                 util::TerminalLayout::Cell);
}

struct Cell {
  std::string text;
  std::string colour;
};

Cell MakeCell(const json::Value* v, const Column& col) {
  Cell c;
  if (v != nullptr && !col.names.empty() && v->is_number()) {
    double d = v->as_double();
    // The range is tested before the cast, as converting NaN or a huge double to an integer is
    // undefined. With three names, 2.0 picks the last, while 2.5 (which truncates to 2) and 3 show
    // as numbers.
    if (d >= 0 && d < static_cast<double>(col.names.size()) &&
        d == static_cast<double>(static_cast<int64_t>(d))) {
      size_t i = static_cast<size_t>(d);
      if (!col.names[i].empty()) {
        c.text = col.names[i];
        if (i < col.colours.size()) c.colour = col.colours[i];
        return c;
      }
    }
  }
  // Codes sent as text ("3") are named too.
  if (v != nullptr && !col.names.empty() && v->is_string()) {
    if (auto n = util::ParseStrictInt64(v->as_string());
        n && *n >= 0 && static_cast<size_t>(*n) < col.names.size() && !col.names[*n].empty()) {
      c.text = col.names[*n];
      if (static_cast<size_t>(*n) < col.colours.size()) c.colour = col.colours[*n];
      return c;
    }
  }
  c.text = CellText(v);
  return c;
}

// Counts display columns, not bytes: "é" padded to 4 gets three blanks although it takes two
// bytes.
std::string Pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t w = DisplayWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Columns from the rows themselves, in order of first appearance.
std::vector<Column> ColumnsFromRows(const json::Array& rows) {
  std::vector<Column> cols;
  for (const json::Value& r : rows) {
    // Rows that are not objects add no columns; when no row adds one, the empty result makes
    // RenderRows treat the list as scalars.
    if (!r.is_object()) continue;
    for (const auto& [k, v] : r.as_object()) {
      bool seen =
          std::any_of(cols.begin(), cols.end(), [&](const Column& c) { return c.key == k; });
      if (!seen) {
        // Only the header is upper-cased and escaped; the key stays as sent, because RenderRows
        // looks members up by it.
        cols.push_back(
            Column{util::EscapeForTerminal(Upper(k), util::TerminalLayout::Cell), k, {}, {}});
      }
    }
  }
  return cols;
}

// Shrinks the widest columns until the line fits; drops trailing columns when
// not even one character per column fits.
std::vector<size_t> FitWidths(std::vector<size_t> widths, size_t total) {
  auto sum = [&] {
    size_t s = 0;
    for (size_t w : widths) s += w;
    return s + 2 * (widths.size() - 1);
  };
  while (widths.size() > 1 && 3 * widths.size() - 2 > total) widths.pop_back();
  while (!widths.empty() && sum() > total) {
    auto it = std::max_element(widths.begin(), widths.end());
    // Nothing is left to shrink; without this stop a total of 0 would loop forever.
    if (*it <= 1) break;
    size_t second = 0;
    for (auto w = widths.begin(); w != widths.end(); ++w) {
      if (w != it) second = std::max(second, *w);
    }
    size_t over = sum() - total;
    // Cuts the widest column no further than the second widest, so columns level out before they
    // shrink together. For widths 10, 6, 3 and a total of 17 the line is 23 with its gaps: the
    // first cut is 4, giving 6, 6, 3, then single steps reach 5, 5, 3, which is 17.
    size_t cut = std::max<size_t>(1, std::min(over, *it > second ? *it - second : 1));
    *it -= std::min(cut, *it - 1);
  }
  return widths;
}

// FitWidths when some columns are kept: the others shrink to a few characters,
// then go from the right, and only then do the kept ones shrink. A width of 0
// marks a column that is not shown.
std::vector<size_t> FitKeeping(std::vector<size_t> widths, const std::vector<Column>& cols,
                               size_t total) {
  constexpr size_t kFloor = 4;  // three characters and the ellipsis
  auto sum = [&] {
    size_t s = 0;
    size_t shown = 0;
    for (size_t w : widths) {
      s += w;
      shown += w > 0 ? 1 : 0;
    }
    return s + (shown > 0 ? 2 * (shown - 1) : 0);
  };
  // Shrinks the widest column of one kind (kept or not) that is above floor; false when there is
  // none. Callers test sum() > total first, or the unsigned difference would wrap. second starts
  // at floor, so no cut goes below it.
  auto shrinkWidest = [&](bool kept, size_t floor) {
    size_t best = widths.size();
    size_t second = floor;
    for (size_t c = 0; c < widths.size(); ++c) {
      if (cols[c].keep != kept || widths[c] <= floor) continue;
      if (best == widths.size() || widths[c] > widths[best]) {
        if (best != widths.size()) second = std::max(second, widths[best]);
        best = c;
      } else {
        second = std::max(second, widths[c]);
      }
    }
    if (best == widths.size()) return false;
    // Down to the next widest at once, never more than the line is over.
    widths[best] -= std::max<size_t>(1, std::min(sum() - total, widths[best] - second));
    return true;
  };
  const std::vector<size_t> natural = widths;
  for (size_t c = widths.size();; --c) {
    while (sum() > total && shrinkWidest(false, kFloor)) {
    }
    if (sum() <= total || c == 0) break;
    // Still too wide at the floor: the rightmost other column goes, and the
    // rest share the room again from their own widths.
    while (c > 0 && (cols[c - 1].keep || widths[c - 1] == 0)) --c;
    if (c == 0) break;
    // Earlier cuts were made with the hidden column still present; starting again from the natural
    // widths gives its room to the others. Zeros stay, so hidden columns do not return.
    for (size_t i = 0; i < widths.size(); ++i) {
      if (widths[i] > 0) widths[i] = natural[i];
    }
    widths[c - 1] = 0;
  }
  while (sum() > total && shrinkWidest(true, 1)) {
  }
  return widths;
}

std::string RenderRows(const json::Array& rows, const TableSpec& spec, const TableStyle& style) {
  std::vector<Column> cols = spec.columns.empty() ? ColumnsFromRows(rows) : spec.columns;
  // Also true for an empty list when the spec names no columns, which then prints just the VALUE
  // header.
  const bool scalars = cols.empty();
  if (scalars) cols.push_back(Column{"VALUE", "", {}, {}});
  std::vector<std::vector<Cell>> cells;
  cells.reserve(rows.size());
  std::vector<size_t> widths(cols.size());
  for (size_t c = 0; c < cols.size(); ++c) widths[c] = DisplayWidth(cols[c].header);
  for (const json::Value& r : rows) {
    std::vector<Cell> line;
    for (size_t c = 0; c < cols.size(); ++c) {
      const json::Value* v = scalars ? &r : (r.is_object() ? r.find(cols[c].key) : nullptr);
      line.push_back(MakeCell(v, cols[c]));
      widths[c] = std::max(widths[c], DisplayWidth(line.back().text));
    }
    cells.push_back(std::move(line));
  }
  const bool keeping =
      std::any_of(cols.begin(), cols.end(), [](const Column& c) { return c.keep; });
  widths = keeping ? FitKeeping(std::move(widths), cols, style.width)
                   : FitWidths(std::move(widths), style.width);
  // The last visible column is written without padding. Zero width hides a column only when some
  // column is kept; FitWidths drops columns from the end instead, so the loops below run over
  // widths, not cols.
  size_t lastShown = 0;
  for (size_t c = 0; c < widths.size(); ++c) {
    if (widths[c] > 0 || !keeping) lastShown = c;
  }
  bool first = true;
  // The text is cut before the colour is added, so a cut cannot split an escape sequence, and
  // padding stays outside it. first is shared by all lines and must be reset for each.
  auto emit = [&](std::string& out, size_t c, const std::string& text, const std::string& colour) {
    if (keeping && widths[c] == 0) return;
    std::string t = Truncate(text, widths[c]);
    const bool last = c == lastShown;
    if (!first) out += "  ";
    first = false;
    if (style.colour && !colour.empty()) {
      out += "\x1b[" + colour + "m" + t + "\x1b[0m";
      if (!last) out.append(widths[c] - DisplayWidth(t), ' ');
    } else {
      out += last ? t : Pad(t, widths[c]);
    }
  };
  std::string out;
  for (size_t c = 0; c < widths.size(); ++c) emit(out, c, cols[c].header, "");
  out += '\n';
  for (const auto& line : cells) {
    std::string text;
    first = true;
    for (size_t c = 0; c < widths.size(); ++c) emit(text, c, line[c].text, line[c].colour);
    // A short last cell leaves no trailing blanks.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + '\n';
  }
  return out;
}

// Keys are escaped and measured in a first pass so that values line up; the second pass walks obj
// in the same order, which pairs keys[n] with its value.
std::string RenderObject(const json::Object& obj, const TableStyle& style) {
  // Keys come from the server as much as values do.
  std::vector<std::string> keys;
  keys.reserve(obj.size());
  size_t keyWidth = 0;
  for (const auto& [k, v] : obj) {
    keys.push_back(util::EscapeForTerminal(k, util::TerminalLayout::Cell) + ":");
    keyWidth = std::max(keyWidth, DisplayWidth(keys.back()));
  }
  keyWidth = std::min(keyWidth, style.width);
  std::string out;
  size_t n = 0;
  for (const auto& [k, v] : obj) {
    std::string line = Pad(Truncate(keys[n++], style.width), keyWidth);
    size_t used = DisplayWidth(line) + 1;
    std::string value = CellText(&v);
    // With a width of 10 and a longest key of 5 columns, used is 6 and the value gets 4. When the
    // key fills the line the value is left out, which also keeps the subtraction from wrapping.
    if (used < style.width) {
      // Two appends, not `" " + Truncate(...)`: GCC 12 at -O3 reads that
      // temporary's insert at the front as an overlapping copy (-Wrestrict).
      line += ' ';
      line += Truncate(value, style.width - used);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

}  // namespace

size_t DisplayWidth(std::string_view s) { return util::DisplayWidth(s); }

std::string Truncate(std::string_view s, size_t width) {
  if (DisplayWidth(s) <= width) return std::string(s);
  if (width == 0) return {};
  // One column is set aside for the ellipsis: "abcdef" at width 4 becomes "abc…".
  return std::string(util::PrefixOfWidth(s, width - 1)) + "…";
}

size_t TerminalWidth(int fd, bool isTerminal) {
  if (const char* c = std::getenv("COLUMNS")) {
    // Text that is not a number, zero and negatives fall through to the terminal's own width.
    if (auto n = util::ParseStrictInt64(util::TrimSpace(c)); n && *n > 0) {
      return static_cast<size_t>(*n);
    }
  }
  struct winsize ws {};
  if (isTerminal && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 120;
}

bool ColourWanted(bool isTerminal) {
  // An empty NO_COLOR counts as unset.
  const char* nc = std::getenv("NO_COLOR");
  if (nc != nullptr && nc[0] != '\0') return false;
  return isTerminal;
}

std::string RenderTable(const json::Value* data, const TableSpec& spec, const TableStyle& style) {
  if (data == nullptr || data->is_null()) return {};
  if (data->is_array()) return RenderRows(data->as_array(), spec, style);
  if (data->is_object()) {
    const json::Value* list = data->find(spec.listKey);
    if (list != nullptr && list->is_array()) return RenderRows(list->as_array(), spec, style);
    return RenderObject(data->as_object(), style);
  }
  return CellText(data) + "\n";
}

}  // namespace quoll::output
