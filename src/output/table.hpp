// The --table rendering: lists as aligned columns, single objects as aligned
// "key: value" lines, failures as the human failure lines. It knows nothing of
// the commands: each passes the columns it wants.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "output/output.hpp"

namespace quoll::output {

struct Column {
  std::string header;
  std::string key;  // member of each row object
  // Optional names for integer codes (e.g. task states); index = code.
  std::vector<std::string> names;
  // Colour (SGR parameter, e.g. "32") per name, same index; empty = plain.
  std::vector<std::string> colours;
  // Cut last: the other columns shrink, then go, before this one loses a
  // character (an id the next command needs).
  bool keep = false;
};

struct TableSpec {
  std::vector<Column> columns;   // empty: columns from the rows' own members
  std::string listKey = "list";  // member of data that holds the rows
};

struct TableStyle {
  size_t width = 120;   // terminal width the lines must fit
  bool colour = false;  // SGR colours for named codes
};

// Width the table must fit: COLUMNS when it is a positive number, else the
// width of the terminal fd is, when the run says it is one, else 120.
size_t TerminalWidth(int fd, bool isTerminal);
// Colours only for a terminal and without NO_COLOR.
bool ColourWanted(bool isTerminal);

// Display width of UTF-8 text: wide East Asian characters count two, combining
// marks and zero-width characters none.
size_t DisplayWidth(std::string_view s);
// Cuts text to at most width columns, ending in "…" when something was cut;
// never inside a character or between a character and its combining marks.
std::string Truncate(std::string_view s, size_t width);

// The text --table writes for data (no trailing failure handling).
std::string RenderTable(const json::Value* data, const TableSpec& spec, const TableStyle& style);

}  // namespace quoll::output
