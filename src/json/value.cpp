#include "json/value.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace quoll::json {

namespace {

// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned char: exactly the byte-wise order members are kept in.
bool KeyLess(const Object::Member& m, std::string_view key) {
  return std::string_view(m.first) < key;
}

}  // namespace

// The braces may list members in any order and repeat keys, since Finish() sorts them and the last
// duplicate wins.
Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) members_.push_back(m);
  Finish();
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  // lower_bound gives the first member not less than key, so one equality test decides; the end
  // test must come first.
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

void Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // Inserting at the lower_bound position keeps the order but shifts every later member, so
  // pointers from an earlier find() must not be kept across this call.
  members_.emplace(it, std::move(key), std::move(value));
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

void Object::AppendUnsorted(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

// Members b:1, a:2, b:3 sort to a:2, b:1, b:3 and are then compacted to a:2, b:3.
void Object::Finish() {
  auto less = [](const Member& a, const Member& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  };
  const size_t n = members_.size();
  bool ordered = true;  // strictly increasing: nothing to do
  // The comparison is strict, so two equal neighbours count as unordered and reach the duplicate
  // removal below.
  for (size_t i = 1; i < n && ordered; ++i) ordered = less(members_[i - 1], members_[i]);
  if (ordered) return;

  if (n <= 24) {
    // Records are small: a stable insertion sort avoids stable_sort's scratch buffer.
    for (size_t i = 1; i < n; ++i) {
      // Equal keys are not swapped; their input order is what lets the last one win.
      if (!less(members_[i], members_[i - 1])) continue;
      Member tmp = std::move(members_[i]);
      size_t j = i;
      do {
        members_[j] = std::move(members_[j - 1]);
        --j;
      } while (j > 0 && less(tmp, members_[j - 1]));
      members_[j] = std::move(tmp);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), less);
  }

  // Equal keys are adjacent and in input order; keep the last of each run.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members_[i].first == members_[i + 1].first) continue;
    // The test avoids moving a member onto itself, which could lose its contents.
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(out), members_.end());
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// Uint is used only above INT64_MAX: 9223372036854775807 becomes Int and 9223372036854775808
// becomes Uint. Each integer thus has one kind, which EqualShallow relies on.
Value::Value(unsigned long long u) {
  if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = static_cast<uint64_t>(u);
  }
}

// A moved-from array still reports Kind::Array but holds a null pointer, so the tree walks test
// this result and not the kind.
Array* Value::array_ptr() const {
  auto* p = std::get_if<std::unique_ptr<Array>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

Object* Value::object_ptr() const {
  auto* p = std::get_if<std::unique_ptr<Object>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

// Copies `from` into this value; a container gets its slots made and each
// (source, destination) pair of a nested container is left in `todo`.
void Value::CopyShallow(const Value& from, std::vector<std::pair<const Value*, Value*>>& todo) {
  auto copy_or_defer = [&todo](const Value& src, Value& dst) {
    if (src.array_ptr() != nullptr || src.object_ptr() != nullptr) {
      todo.emplace_back(&src, &dst);
    } else {
      dst.CopyShallow(src, todo);
    }
  };
  if (const Array* a = from.array_ptr()) {
    auto copy = std::make_unique<Array>(a->size());
    for (size_t i = 0; i < a->size(); ++i) copy_or_defer((*a)[i], (*copy)[i]);
    v_ = std::move(copy);
    return;
  }
  if (const Object* o = from.object_ptr()) {
    auto copy = std::make_unique<Object>();
    copy->Reserve(o->size());
    // Already ordered and unique: no Finish() needed.
    for (const auto& m : *o) copy->AppendUnsorted(m.first, Value());
    auto dst = copy->begin();
    for (const auto& m : *o) copy_or_defer(m.second, (dst++)->second);
    v_ = std::move(copy);
    return;
  }
  switch (from.kind()) {
    case Kind::Bool:
      v_ = std::get<bool>(from.v_);
      break;
    case Kind::Int:
      v_ = std::get<int64_t>(from.v_);
      break;
    case Kind::Uint:
      v_ = std::get<uint64_t>(from.v_);
      break;
    case Kind::Double:
      if (const auto* w = std::get_if<std::shared_ptr<const WideInteger>>(&from.v_)) {
        v_ = *w;
      } else {
        v_ = std::get<double>(from.v_);
      }
      break;
    case Kind::String:
      v_ = std::get<std::string>(from.v_);
      break;
    default:
      v_ = std::monostate();  // null, or a moved-from container
  }
}

Value Value::FromDigits(std::string digits, double nearest) {
  Value v;
  const bool integer = digits.find_first_of(".eE") == std::string::npos;
  v.v_ = std::make_shared<const WideInteger>(WideInteger{std::move(digits), nearest, integer});
  return v;
}

Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> todo;
  CopyShallow(other, todo);
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    dst->CopyShallow(*src, todo);
  }
}

Value& Value::operator=(const Value& other) {
  // Copy first: other may live inside the value being replaced.
  if (this != &other) {
    Value copy(other);
    // The old tree dies here, after the copy is complete, so assigning an array's own element to
    // that array works.
    v_ = std::move(copy.v_);
  }
  return *this;
}

Value::~Value() {
  const size_t i = v_.index();
  if (i != static_cast<size_t>(Kind::Array) && i != static_cast<size_t>(Kind::Object)) return;
  // Nested containers are moved out to a worklist, so each one is destroyed
  // holding only scalars and emptied slots.
  std::vector<Value> work;
  auto detach = [&work](const Value& v) {
    auto nested = [](const Value& e) {
      return e.array_ptr() != nullptr || e.object_ptr() != nullptr;
    };
    if (Array* a = v.array_ptr()) {
      for (Value& e : *a) {
        if (nested(e)) work.push_back(std::move(e));
      }
    } else if (Object* o = v.object_ptr()) {
      for (auto& m : *o) {
        if (nested(m.second)) work.push_back(std::move(m.second));
      }
    }
  };
  detach(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    detach(v);
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  return as_object().find(key);
}

namespace {

// Numbers compare by value across Int, Uint and Double, so a decoded 1 equals a
// built 1.0 (the kinds differ only in how exactly the value is held).
bool IntEqualsDouble(int64_t i, double d) {
  // [-2^63, 2^63) is exactly representable at its ends.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (std::trunc(d) != d) return false;
  // The range test must come before this cast, which is undefined for values that do not fit; NaN
  // fails it too. Comparing as integers stays exact: 9007199254740993 differs from
  // 9007199254740992.0, though converting the integer to double would round them equal.
  return static_cast<int64_t>(d) == i;
}

bool UintEqualsDouble(uint64_t u, double d) {
  if (!(d >= 0 && d < 18446744073709551616.0)) return false;
  if (std::trunc(d) != d) return false;
  return static_cast<uint64_t>(d) == u;
}

// The exact digits of an integral double; empty for any other double.
std::string DoubleDigits(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return {};
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.0f", d);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool Value::EqualShallow(const Value& x, const Value& y,
                         std::vector<std::pair<const Value*, const Value*>>& todo) {
  const Kind a = x.kind();
  const Kind b = y.kind();
  if (x.is_number() && y.is_number()) {
    const std::string* dx = x.integer_digits();
    const std::string* dy = y.integer_digits();
    if (dx != nullptr || dy != nullptr) {
      // Beyond 64 bits: equal to a double only when the double is that integer.
      if (dx != nullptr && dy != nullptr) return *dx == *dy;
      const Value& plain = dx != nullptr ? y : x;
      if (plain.kind() != Kind::Double) return false;
      return DoubleDigits(plain.as_double()) == *(dx != nullptr ? dx : dy);
    }
    if (a == b) {
      switch (a) {
        case Kind::Int:
          return x.as_int() == y.as_int();
        case Kind::Uint:
          return x.as_uint() == y.as_uint();
        default:
          return x.as_double() == y.as_double();
      }
    }
    // A Uint is always above INT64_MAX, so it never equals an Int.
    if (a == Kind::Double) {
      return b == Kind::Int ? IntEqualsDouble(y.as_int(), x.as_double())
                            : UintEqualsDouble(y.as_uint(), x.as_double());
    }
    if (b == Kind::Double) {
      return a == Kind::Int ? IntEqualsDouble(x.as_int(), y.as_double())
                            : UintEqualsDouble(x.as_uint(), y.as_double());
    }
    return false;
  }
  if (a != b) return false;
  switch (a) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return x.as_bool() == y.as_bool();
    case Kind::String:
      return x.as_string() == y.as_string();
    case Kind::Array: {
      const Array* p = x.array_ptr();
      const Array* q = y.array_ptr();
      if (p == nullptr || q == nullptr) return p == q;
      if (p->size() != q->size()) return false;
      for (size_t i = 0; i < p->size(); ++i) todo.emplace_back(&(*p)[i], &(*q)[i]);
      return true;
    }
    case Kind::Object: {
      const Object* p = x.object_ptr();
      const Object* q = y.object_ptr();
      if (p == nullptr || q == nullptr) return p == q;
      if (p->size() != q->size()) return false;
      for (auto i = p->begin(), j = q->begin(); i != p->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        todo.emplace_back(&i->second, &j->second);
      }
      return true;
    }
    default:
      return false;
  }
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> todo;
  if (!EqualShallow(*this, other, todo)) return false;
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (!EqualShallow(*x, *y, todo)) return false;
  }
  return true;
}

}  // namespace quoll::json
