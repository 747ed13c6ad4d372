// A small block-style YAML writer for text scalars: each text is written in the
// simplest style that any YAML 1.1 or 1.2 reader reads back as the same text.
#pragma once

#include <string>
#include <string_view>

namespace quoll::config::yaml {

enum class Style { Plain, DoubleQuoted, Literal };

// The style a text gets as a mapping value (keys never use Literal).
Style ValueStyle(std::string_view s);
Style KeyStyle(std::string_view s);

// True when a plain scalar with this text resolves to something other than a
// string (null, boolean, integer, float, timestamp, merge/value keys) in YAML 1.1
// or 1.2.
bool ResolvesToNonString(std::string_view s);

// The text as a double-quoted scalar with the escapes YAML requires.
std::string DoubleQuoted(std::string_view s);

// Appends a mapping key (without the ':').
void AppendKey(std::string& out, std::string_view key);
// Appends the part after "key:" for a text value of a mapping whose keys stand
// `indent` spaces in: " value\n", or a literal block with its lines.
void AppendValue(std::string& out, std::string_view value, int indent);

}  // namespace quoll::config::yaml
