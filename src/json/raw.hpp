// Rendering a JSON text without building a tree. One validating pass records where
// each container ends; rendering then walks the text itself, sorting each object's
// members by key and re-escaping strings run by run, so a response of tens of
// megabytes is written in about its own size of memory. The output is byte for
// byte what decoding and encoding the same text gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quoll::json {

// Where the containers of one validated text end. Holds offsets only, so the text
// may move (a std::string moved elsewhere keeps its bytes, but a short one does not
// keep its address).
struct RawIndex {
  struct Container {
    uint32_t end;    // offset just past the closing bracket
    uint32_t inner;  // containers nested inside it, at any depth
  };
  std::vector<Container> containers;  // in the order their brackets open
  size_t root = 0;                    // offset of the root value
  // Offsets of the integer literals a double cannot be trusted with
  // (NumberLiteralIsWide), ascending. Usually none.
  std::vector<uint32_t> wide_integers;
  // Offsets of the other number literals of more than 15 digits, ascending:
  // whether their doubles keep them is judged when asked (RawHoldsWideInteger).
  std::vector<uint32_t> long_fractions;
};

// Validates `text` as one JSON document under the decoder's rules (grammar, depth
// limit, number range) and fills `index`. False exactly when Decode fails, and for
// texts of 4 GiB or more, which are left to the tree; the reason is Decode's to tell.
bool IndexRaw(std::string_view text, RawIndex& index);

// The code unit a \uXXXX escape at `at` of a JSON text spells, or -1 when none
// starts there (for scans of the text that look for escapes themselves).
int32_t EscapedUnitAt(std::string_view text, size_t at);

// One value inside a validated text.
struct RawValue {
  std::string_view text;
  const RawIndex* index = nullptr;
  size_t pos = 0;          // first byte of the value
  uint32_t container = 0;  // its entry in index->containers, for objects and arrays

  char lead() const { return text[pos]; }
  bool is_null() const { return lead() == 'n'; }
  bool is_string() const { return lead() == '"'; }
  bool is_object() const { return lead() == '{'; }
  bool is_array() const { return lead() == '['; }
  bool is_number() const { return lead() == '-' || (lead() >= '0' && lead() <= '9'); }
};

RawValue RawRoot(std::string_view text, const RawIndex& index);

// The member `key` of an object (the last one when the key repeats, as decoding
// keeps it); nullopt when absent or when `obj` is not an object.
std::optional<RawValue> RawFind(const RawValue& obj, std::string_view key);

// Calls fn for each element of an array, in order, until fn returns false.
void RawForEachElement(const RawValue& arr, const std::function<bool(const RawValue&)>& fn);

// One member of an object with its decoded key.
struct RawMember {
  std::string key;
  RawValue value;
};

// The members of an object as decoding keeps them: sorted by decoded key
// (byte-wise), the last of equal keys.
std::vector<RawMember> RawMembers(const RawValue& obj);

// Whether a number literal (leading zeros allowed) is one a double cannot be
// trusted with: an integer of magnitude 2^53 or more written as one, or a
// number whose double's shortest text is another number, of any magnitude
// (1790000000000000002.0, 1790000000000000001.5,
// 0.1000000000000000055511151231257827; not 1.5e300, 0.30000000000000004).
// The index keeps such integers in wide_integers, the other candidates in
// long_fractions.
bool NumberLiteralIsWide(std::string_view literal);

// Whether the value holds a number literal a double cannot be trusted with
// (NumberLiteralIsWide), at any depth, from the index: the text is read again
// only for its long fractions.
bool RawHoldsWideInteger(const RawValue& v);

// The value decoded into a tree; meant for small values.
Value RawDecode(const RawValue& v);

// The literal of a number, true, false or null exactly as the text holds it ("1.0",
// "123456789012345678901234567890"); empty for strings and containers.
std::string_view RawLiteral(const RawValue& v);

// Streams the decoded bytes of a string value to `sink` in pieces.
void RawStringBytes(const RawValue& s, const std::function<void(std::string_view)>& sink);

// As RawStringBytes, in the decoder's own pieces, each with the offset in s.text
// just past the bytes it was decoded from. A piece ends where a character ends; a
// piece whose bytes lie inside s.text is that text unchanged, byte for byte.
void RawStringPieces(const RawValue& s, const std::function<void(std::string_view, size_t)>& sink);

// Makes the string value at `pos` of `text` (a validated text) start at `from`, an
// offset where a piece of RawStringPieces ends or a byte inside a piece that is the
// text unchanged: the bytes before become blanks, which JSON allows before a value,
// so the text stays valid and every index of it stays right. Returns the value's
// new position; its decoded bytes are those of the old one from that point on.
size_t RawCutString(std::span<char> text, size_t pos, size_t from);

// A string value whose text was cut inside a character: where the complete
// characters end (an offset in s.text), and how many decoded bytes the rest, an
// incomplete UTF-8 sequence or a \uD800-\uDBFF escape without its second half,
// would read as (U+FFFD for each). Without such a rest: the closing quote and 0.
struct RawCutTail {
  size_t end = 0;
  size_t decoded = 0;
};
RawCutTail RawIncompleteTail(const RawValue& s);
// Makes the string value at `pos` of `text` end at `end`, an offset where a
// character of it starts: the closing quote moves there and the bytes after it
// become blanks, so the text stays valid and every index of it stays right.
void RawEndString(std::span<char> text, size_t pos, size_t end);
}  // namespace quoll::json
