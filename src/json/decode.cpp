// Single-pass, non-recursive JSON decoder: the document structure. Values are
// collected on two scratch stacks (array elements, object members) and moved into
// exactly-sized containers when their closing bracket arrives, so a decoded tree
// carries no spare capacity.
#include <algorithm>
#include <bit>
#include <cstring>

#include "json/parser.hpp"

namespace quoll::json {
namespace detail {

// One loop, kept whole: the slot and the frames are its entire state, and pieces
// would each need both.
Result<Value> Parser::Run() {
  // Each value is parsed straight into its slot: the root, the newest member of
  // the innermost object, or a new element of the innermost array.
  Value root;
  Value* slot = &root;
  for (;;) {
    // A value starts here: a scalar completes at once, a container opens a frame.
    SkipSpace();
    if (p_ == end_) return FailEof();
    if (next_progress_ != nullptr && p_ >= next_progress_) ReportProgress();
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
      ++p_;
      SkipSpace();
      if (p_ == end_) return FailEof();
      if (c == '{') {
        if (*p_ == '}') {
          ++p_;
          Place(*slot, Object());
        } else {
          stack_.push_back({true, members_.size()});
          if (!ParseKey()) return Fail(std::move(error_));
          slot = &members_.back().second;
          continue;
        }
      } else if (*p_ == ']') {
        ++p_;
        Place(*slot, Array());
      } else {
        stack_.push_back({false, elements_.size()});
        slot = &elements_.emplace_back();
        continue;
      }
    } else if (!ParseScalar(*slot)) {
      return Fail(std::move(error_));
    }

    // The value is complete: read what follows it, closing containers as they end.
    for (;;) {
      if (stack_.empty()) {
        SkipSpace();
        if (p_ != end_) {
          Invalid(*p_, "after top-level value");
          return Fail(std::move(error_));
        }
        if (!range_error_.empty()) return Fail(std::move(range_error_));
        return root;
      }
      const Frame f = stack_.back();
      SkipSpace();
      if (p_ == end_) return FailEof();
      const char sep = *p_++;
      if (sep == ',') {
        if (f.object) {
          if (!ParseKey()) return Fail(std::move(error_));
          slot = &members_.back().second;
        } else {
          slot = &elements_.emplace_back();
        }
        break;
      }
      Value done;
      if (f.object && sep == '}') {
        done = CloseObject(f.start);
      } else if (!f.object && sep == ']') {
        done = CloseArray(f.start);
      } else {
        Invalid(sep, f.object ? "after object key:value pair" : "after array element");
        return Fail(std::move(error_));
      }
      stack_.pop_back();
      // The container's own slot is again the newest entry of its parent.
      Value& dst = stack_.empty()         ? root
                   : stack_.back().object ? members_.back().second
                                          : elements_.back();
      Place(dst, std::move(done));
    }
  }
}

Value Parser::CloseArray(size_t start) {
  Array a;
  if (start == 0) {
    // The outermost open array owns the whole scratch stack: take its buffer.
    a = std::move(elements_);
    elements_ = {};
    return Value(std::move(a));
  }
  a.reserve(elements_.size() - start);
  for (size_t i = start; i < elements_.size(); ++i) a.push_back(std::move(elements_[i]));
  elements_.resize(start);
  return Value(std::move(a));
}

namespace {

// The first 8 key bytes as a big-endian number: most keys differ there, so
// comparing these orders them without touching the strings.
inline uint64_t KeyPrefix(const std::string& k) {
  uint64_t v = 0;
  std::memcpy(&v, k.data(), std::min<size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace

// Members are ordered through an index array (moving a 72-byte member per step
// of a sort costs more than the comparisons), then moved once into the object,
// keeping the last of duplicate keys.
Value Parser::CloseObject(size_t start) {
  const size_t n = members_.size() - start;
  Object::Member* m = members_.data() + start;
  keys_.resize(n);
  for (size_t i = 0; i < n; ++i) keys_[i] = {KeyPrefix(m[i].first), static_cast<uint32_t>(i)};
  auto less = [m](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return std::string_view(m[a.index].first) < std::string_view(m[b.index].first);
  };
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      const SortKey k = keys_[i];
      size_t j = i;
      while (j > 0 && less(k, keys_[j - 1])) {
        keys_[j] = keys_[j - 1];
        --j;
      }
      keys_[j] = k;
    }
  } else {
    std::stable_sort(keys_.begin(), keys_.end(), less);
  }
  auto same_as_next = [&](size_t i) {
    return i + 1 < n && keys_[i].prefix == keys_[i + 1].prefix &&
           m[keys_[i].index].first == m[keys_[i + 1].index].first;
  };
  size_t unique = 0;
  for (size_t i = 0; i < n; ++i) unique += same_as_next(i) ? 0 : 1;
  std::vector<Object::Member> sorted;
  sorted.reserve(unique);
  for (size_t i = 0; i < n; ++i) {
    if (!same_as_next(i)) sorted.push_back(std::move(m[keys_[i].index]));
  }
  members_.resize(start);
  Object o;
  o.AdoptSorted(std::move(sorted));
  return Value(std::move(o));
}

bool Parser::ParseKey() {
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
  ++p_;
  members_.emplace_back();
  if (!ParseString(members_.back().first)) return false;
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != ':') return Invalid(*p_, "after object key");
  ++p_;
  return true;
}

}  // namespace detail

Result<Value> Decode(std::string_view text) { return detail::Parser(text, nullptr).Run(); }

Result<Value> Decode(std::string_view text, const DecodeOptions& options) {
  return detail::Parser(text, &options).Run();
}

}  // namespace quoll::json
