// How many terminal columns text takes, for aligning columns of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quoll::util {

// Columns one code point takes on a terminal: 0 for combining marks, format
// characters (zero-width space and joiners, bidi marks, the byte-order mark)
// and the medial and final Hangul jamo; 2 for East Asian wide and fullwidth
// characters; 1 for everything else, an invalid byte (-1) included.
int RuneWidth(int32_t r);

// Display width of UTF-8 text, each invalid byte counting one column.
size_t DisplayWidth(std::string_view s);

// The longest prefix of s that takes at most width columns and ends on a
// character boundary: a zero-width mark stays with the character before it.
std::string_view PrefixOfWidth(std::string_view s, size_t width);

}  // namespace quoll::util
