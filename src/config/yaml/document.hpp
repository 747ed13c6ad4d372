// Any YAML document read into a plain tree, for files the platform holds on a
// user's behalf (hyper-parameters): scalars resolved as YAML 1.2's core schema
// does, their text kept as written, so numbers can be compared by exact value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quoll::config::yaml {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Number, String, Sequence, Map };
  Kind kind = Kind::Null;
  std::string text;             // a scalar's text as written
  std::vector<Node> items;      // Sequence
  std::vector<Member> members;  // Map: file order, a repeated key's last
};

struct Member {
  std::string key;
  Node value;
};

// What a document may cost. Aliases are expanded, each expanded node counted, so
// a small text that names one mapping many times over stops at maxNodes.
struct Limits {
  size_t maxBytes = size_t{4} << 20;
  int maxDepth = 64;
  size_t maxNodes = 200000;
};

// The first document of text; an error says why the text is not one within the limits.
[[nodiscard]] Result<Node> ReadDocument(std::string_view text, const Limits& limits = {});

}  // namespace quoll::config::yaml
