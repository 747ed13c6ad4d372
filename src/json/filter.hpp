// A small filter language over validated JSON text (json/raw.hpp): the path
// expressions most scripts use — `.a.b`, `."k"`, `.["k"]`, `.[n]`, `.[-n]`, `.[]`,
// `?` after a step or a term, `|`, `,`, parentheses, `keys`, `keys_unsorted`,
// `length`, `empty`, `select(f)`, `map(f)`, comparisons of a term with a literal
// (`==`, `!=`), literals, and arrays `[f]` and objects `{k: f, k}` built from
// them — in the syntax and meaning of the jq language.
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
  [[nodiscard]] bool Run(const RawValue& input, std::vector<std::string>& lines) const;

  // The forms the filter evaluates itself, exactly, for messages.
  static constexpr std::string_view kExactForms =
      "paths (.k, .[\"k\"], .[n], .[], with ?), |, ',', parentheses, literals, [...], {...}, "
      "keys, length, empty, select(f), map(f) and == or != with a literal";

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace quoll::json
