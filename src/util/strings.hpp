// Small text helpers shared by every module; they know nothing of quoll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quoll::util {

// Removes surrounding white space (ASCII space, \t \n \v \f \r, and the Unicode
// spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ASCII lower-casing (keys, commands).
std::string ToLowerASCII(std::string_view s);
// Simple Unicode lower-case mapping, character by character; invalid UTF-8 bytes kept.
std::string ToLowerUnicode(std::string_view s);

// Double-quoted with backslash escapes for quotes, backslashes, control and
// non-printable characters; printable non-ASCII is kept as is; invalid UTF-8 bytes
// become \xNN.
std::string Quote(std::string_view s);
// The backslash escape shared by C-like quoting (\a \b \t \n \v \f \r) for
// the control character r, or "" when it has none.
std::string_view ShortEscape(int32_t r);

// What of the text's own layout survives on the terminal.
enum class TerminalLayout {
  Lines,  // line feed and tab kept: messages, notices, --jq results
  Cell,   // line feed and tab become one space each: a table cell or a status
          // line stays on its one line
};

// The one rule for text from outside (servers, files, the command line) that is
// shown on a terminal: C0 controls other than those the layout keeps (CR, BS,
// ESC and so every CSI, OSC and DCS sequence), DEL and invalid UTF-8 bytes become
// \xNN; C1 controls and the bidirectional formatting characters (U+061C,
// U+200E/F, U+202A-E, U+2066-9) become \uNNNN. Everything else, backslashes
// included, is kept, so plain text reads as it was sent.
std::string EscapeForTerminal(std::string_view s, TerminalLayout layout = TerminalLayout::Lines);

// The rule for text from outside that is given to an agent's model: the same
// list of unseen code points as above, all of them dropped — bidirectional
// controls, zero-width characters (U+200B-D, U+2060, U+FEFF), the soft hyphen,
// tag characters (U+E0000-E007F) and variation selectors that follow nothing
// they could vary. Text that has none comes back unchanged.
std::string MakeInert(std::string_view s);

// An optional '+' or '-' then decimal digits only, within the signed 64-bit range.
std::optional<int64_t> ParseStrictInt64(std::string_view s);

// "%d"
inline std::string Itoa(int64_t v) { return std::to_string(v); }

bool StartsWith(std::string_view s, std::string_view prefix);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace quoll::util
