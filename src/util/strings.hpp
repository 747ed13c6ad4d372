// Small text helpers shared by every module; they know nothing of quoll.
#pragma once

#include <cstddef>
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

// A range of code points, both ends included.
struct CodeRange {
  int32_t first, last;
};
// The characters that change how text reads without showing themselves, by kind:
// the marks that reorder or hide text on a terminal that applies the bidirectional
// algorithm (ALM, LRM and RLM, the embeddings and overrides, the isolates), the
// zero-width characters (space, joiners, word joiner, invisible operators, the
// grapheme joiner, byte order mark), the soft hyphen, the tag characters, the
// variation selectors (Mongolian free ones too), the fillers (Hangul fillers,
// Khmer inherent vowels), the format controls that lay out nothing in plain
// text, and the code points kept unassigned as ignorable. Together the Unicode
// Default_Ignorable_Code_Point set, and besides it the interlinear annotation
// marks and the Egyptian hieroglyph format controls, which Unicode leaves out only
// because a renderer that knows them shows their effect: in plain text they show
// nothing. One table, two rules: a terminal gets the bidirectional marks escaped
// (IsTerminalMark), an agent's model gets none of them (MakeInert).
enum class Unseen { Bidi, ZeroWidth, SoftHyphen, Tag, VariationSelector, Filler, Format, Reserved };
struct UnseenRange {
  CodeRange range;
  Unseen kind;
};
inline constexpr UnseenRange kUnseen[] = {
    {{0x00AD, 0x00AD}, Unseen::SoftHyphen},
    {{0x034F, 0x034F}, Unseen::ZeroWidth},
    {{0x061C, 0x061C}, Unseen::Bidi},
    {{0x115F, 0x1160}, Unseen::Filler},
    {{0x17B4, 0x17B5}, Unseen::Filler},
    {{0x180B, 0x180D}, Unseen::VariationSelector},
    {{0x180E, 0x180E}, Unseen::Format},
    {{0x180F, 0x180F}, Unseen::VariationSelector},
    {{0x200B, 0x200D}, Unseen::ZeroWidth},
    {{0x200E, 0x200F}, Unseen::Bidi},
    {{0x202A, 0x202E}, Unseen::Bidi},
    {{0x2060, 0x2064}, Unseen::ZeroWidth},
    {{0x2065, 0x2065}, Unseen::Reserved},
    {{0x2066, 0x2069}, Unseen::Bidi},
    {{0x206A, 0x206F}, Unseen::Format},
    {{0x3164, 0x3164}, Unseen::Filler},
    {{0xFE00, 0xFE0F}, Unseen::VariationSelector},
    {{0xFEFF, 0xFEFF}, Unseen::ZeroWidth},
    {{0xFFA0, 0xFFA0}, Unseen::Filler},
    {{0xFFF0, 0xFFF8}, Unseen::Reserved},
    {{0xFFF9, 0xFFFB}, Unseen::Format},
    {{0x13430, 0x1343F}, Unseen::Format},
    {{0x1BCA0, 0x1BCA3}, Unseen::Format},
    {{0x1D173, 0x1D17A}, Unseen::Format},
    {{0xE0000, 0xE007F}, Unseen::Tag},
    {{0xE0080, 0xE00FF}, Unseen::Reserved},
    {{0xE0100, 0xE01EF}, Unseen::VariationSelector},
    {{0xE01F0, 0xE0FFF}, Unseen::Reserved},
};
constexpr std::optional<Unseen> UnseenKind(int32_t r) {
  for (const UnseenRange& u : kUnseen) {
    if (r >= u.range.first && r <= u.range.last) return u.kind;
  }
  return std::nullopt;
}
template <size_t N>
constexpr bool InRanges(const CodeRange (&table)[N], int32_t r) {
  for (const CodeRange& c : table) {
    if (r >= c.first && r <= c.last) return true;
  }
  return false;
}
// The bases an ideographic variation selector (U+E0100..U+E01EF) can vary: the
// unified and compatibility ideographs.
inline constexpr CodeRange kIdeographs[] = {
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x20000, 0x3134F}};
// True when selector (a VariationSelector of kUnseen) can vary base, a visible
// character kept: an ideographic one an ideograph; a Mongolian free one a
// character of the Mongolian block; the others a character past
// ASCII, and the text and emoji ones also the keycap bases # * 0-9. Anything else
// would carry hidden bytes.
constexpr bool TakesSelector(int32_t base, int32_t selector) {
  if (selector >= 0xE0100) return InRanges(kIdeographs, base);
  if (selector < 0x1810) return base >= 0x1800 && base <= 0x18AF;  // Mongolian free ones
  if (base > 0xA0) return true;
  const bool keycap = base == '#' || base == '*' || (base >= '0' && base <= '9');
  return keycap && selector >= 0xFE0E;
}

// The characters beyond the C0 controls and DEL that text from outside may not
// bring raw to a terminal: the C1 controls and the bidirectional marks of kUnseen.
// Read by every writer that keeps a terminal safe.
constexpr bool IsTerminalMark(int32_t r) {
  return (r >= 0x80 && r <= 0x9F) || (r >= 0xAD && UnseenKind(r) == Unseen::Bidi);
}

// The one rule for text from outside (servers, files, the command line) that is
// shown on a terminal: C0 controls other than those the layout keeps (CR, BS,
// ESC and so every CSI, OSC and DCS sequence), DEL and invalid UTF-8 bytes become
// \xNN; the terminal marks (IsTerminalMark) become \uNNNN. Everything else, backslashes
// included, is kept, so plain text reads as it was sent.
std::string EscapeForTerminal(std::string_view s, TerminalLayout layout = TerminalLayout::Lines);

// The rule for text from outside that is given to an agent's model: every
// character of kUnseen is dropped, but a variation selector right after a
// character it can vary. Text that has none comes back unchanged.
std::string MakeInert(std::string_view s);
// Whether the text holds, raw, a character of kUnseen: what MakeInert would drop
// or keep as a variation selector. Only their lead bytes are decoded, so text in
// other scripts is passed over.
bool HasUnseen(std::string_view text);
// The same rule on s where it lies: nothing is copied.
void MakeInertInPlace(std::string& s);

// An optional '+' or '-' then decimal digits only, within the signed 64-bit range.
std::optional<int64_t> ParseStrictInt64(std::string_view s);

// "%d"
inline std::string Itoa(int64_t v) { return std::to_string(v); }

bool StartsWith(std::string_view s, std::string_view prefix);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace quoll::util
