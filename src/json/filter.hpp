// A filter language over validated JSON text (json/raw.hpp): what most scripts
// write — paths (`.a.b`, `."k"`, `.["k"]`, `.[n]`, `.[-n]`, `.[]`, `?`), `|`, `,`,
// parentheses, literals, arrays `[f]` and objects `{k: f, k}`, comparisons,
// `and`/`or`/`not`, `if`, `+ - *`, and the builtins kExactForms names — in the
// syntax and meaning of the jq language, exact on every integer the decoder keeps.
//
// The text is walked in place: nothing is decoded that is not printed, and every
// integer keeps the digits it had in the text. Anything outside this subset, and
// every evaluation that would raise an error, is left to a full implementation of
// the language, which gives its own messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/raw.hpp"

namespace quoll::json {

class PathFilter {
 public:
  // The filter, when `expr` lies wholly within the subset; nullopt otherwise.
  [[nodiscard]] static std::optional<PathFilter> Parse(std::string_view expr);

  // Runs the filter over `input`; each result is appended to `lines`: a string as
  // its decoded bytes, anything else as compact JSON. False when the evaluation
  // raised an error; `lines` then holds an incomplete output to discard.
  // `departs`, when given, tells whether the run met a case where this exact
  // evaluation knowingly answers otherwise than the jq library 1.6 does: an
  // integer that + - * computed at 2^53 or beyond (the library rounds it),
  // limit(0; f) (the library gives f's first value), index("") of a string (the
  // library never ends) or contains over strings holding NUL (the library stops
  // reading at it).
  [[nodiscard]] bool Run(const RawValue& input, std::vector<std::string>& lines,
                         bool* departs = nullptr) const;

  // The forms the filter evaluates itself, exactly, for messages.
  static constexpr std::string_view kExactForms =
      "paths (.k, .[\"k\"], .[n], .[], with ?), |, ',', parentheses, literals, [...], {...}, "
      "== != < <= > >=, and, or, not, if-then-elif-else-end, + - * and unary -, keys, "
      "length, empty, type, select, map, first, last, limit, sort, sort_by, group_by, unique, "
      "unique_by, min, max, min_by, max_by, index, contains, has, to_entries, add, all, any, "
      "tostring, tonumber, @csv and @tsv";

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace quoll::json
