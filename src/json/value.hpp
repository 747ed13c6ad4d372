// A generic JSON value. Objects keep their members sorted by byte-wise key
// comparison (the order every JSON text of the program is written in) and hold each
// key once. Integer literals that fit in 64 bits keep their exact value; a number
// literal that neither they nor its double's shortest text stand for keeps its
// text (Value::FromDigits).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quoll::json {

class Value;

// A number literal as the text wrote it: an integer that no 64-bit integer holds,
// or a literal its double's shortest text stands for another number than; with
// its nearest double.
struct WideInteger {
  std::string digits;
  double nearest = 0;
  bool integer = false;  // no fraction, no exponent
};

enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

using Array = std::vector<Value>;

// Members sorted by key (byte-wise, as unsigned bytes), unique keys.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Defined below Value: the member type must be complete first.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces, keeping the order.
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  // For decoders: append without ordering, then call Finish() once, which sorts
  // stably and keeps the last of duplicate keys.
  void AppendUnsorted(std::string key, Value value);
  void Finish();
  // Capacity hint for AppendUnsorted (decoders know the member count up front).
  void Reserve(size_t n);
  // Replaces the members with ones the caller has already ordered and made unique.
  void AdoptSorted(std::vector<Member> members);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long u);  // stored as Int when it fits, else Uint
  Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned u) : v_(static_cast<int64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_unique<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_unique<Object>(std::move(o))) {}
  // A number of kind Double that encoders write as `digits`, a well-formed
  // literal: every reader of a double gets `nearest`, so arithmetic and
  // comparisons by double are unchanged, and nothing that prints the value
  // unchanged loses a digit.
  static Value FromDigits(std::string digits, double nearest);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  // Copying, comparing and destroying walk the tree with a heap worklist, so a
  // deeply nested document cannot exhaust the stack.
  ~Value();

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::Int || k == Kind::Uint || k == Kind::Double;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling one for another kind is a programming error (asserts).
  bool as_bool() const;
  int64_t as_int() const;    // Int
  uint64_t as_uint() const;  // Uint
  double as_double() const;  // any number, converted
  // The text of a value made by FromDigits; nullptr for every other value.
  const std::string* literal_text() const;
  // The same, only for an integer literal (no fraction, no exponent).
  const std::string* integer_digits() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object helpers: nullptr when this is not an object or the key is missing.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  // The container this value holds, or nullptr (scalars, moved-from containers).
  Array* array_ptr() const;
  Object* object_ptr() const;
  void CopyShallow(const Value& from, std::vector<std::pair<const Value*, Value*>>& todo);
  static bool EqualShallow(const Value& a, const Value& b,
                           std::vector<std::pair<const Value*, const Value*>>& todo);

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::unique_ptr<Array>,
               std::unique_ptr<Object>, std::shared_ptr<const WideInteger>>
      v_;
};

// Accessors are inline: encoders call them for every value.
// The last alternative, the wide integer, is a Double.
inline Kind Value::kind() const {
  const size_t i = v_.index();
  return static_cast<Kind>(i == 8 ? static_cast<size_t>(Kind::Double) : i);
}

inline const std::string* Value::literal_text() const {
  const auto* w = std::get_if<std::shared_ptr<const WideInteger>>(&v_);
  return w != nullptr ? &(*w)->digits : nullptr;
}

inline const std::string* Value::integer_digits() const {
  const auto* w = std::get_if<std::shared_ptr<const WideInteger>>(&v_);
  return w != nullptr && (*w)->integer ? &(*w)->digits : nullptr;
}

inline bool Value::as_bool() const {
  assert(kind() == Kind::Bool);
  return *std::get_if<bool>(&v_);
}

inline int64_t Value::as_int() const {
  assert(kind() == Kind::Int);
  return *std::get_if<int64_t>(&v_);
}

inline uint64_t Value::as_uint() const {
  assert(kind() == Kind::Uint);
  return *std::get_if<uint64_t>(&v_);
}

inline double Value::as_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(*std::get_if<int64_t>(&v_));
    case Kind::Uint:
      return static_cast<double>(*std::get_if<uint64_t>(&v_));
    default:
      assert(kind() == Kind::Double);
      if (const double* d = std::get_if<double>(&v_)) return *d;
      return (*std::get_if<std::shared_ptr<const WideInteger>>(&v_))->nearest;
  }
}

inline const std::string& Value::as_string() const {
  assert(kind() == Kind::String);
  return *std::get_if<std::string>(&v_);
}

inline std::string& Value::as_string() {
  assert(kind() == Kind::String);
  return *std::get_if<std::string>(&v_);
}

inline const Array& Value::as_array() const {
  assert(kind() == Kind::Array);
  return **std::get_if<std::unique_ptr<Array>>(&v_);
}

inline Array& Value::as_array() {
  assert(kind() == Kind::Array);
  return **std::get_if<std::unique_ptr<Array>>(&v_);
}

inline const Object& Value::as_object() const {
  assert(kind() == Kind::Object);
  return **std::get_if<std::unique_ptr<Object>>(&v_);
}

inline Object& Value::as_object() {
  assert(kind() == Kind::Object);
  return **std::get_if<std::unique_ptr<Object>>(&v_);
}

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline void Object::Reserve(size_t n) { members_.reserve(n); }
inline void Object::AdoptSorted(std::vector<Member> members) { members_ = std::move(members); }

}  // namespace quoll::json
