// The decoder's internals, shared by decode.cpp (document structure) and
// decode_scalar.cpp (strings, numbers, literals).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "util/expected.hpp"

namespace quoll::json::detail {

inline constexpr size_t kMaxDepth = 10000;

// The offending byte as it appears in error texts: 'x', '\n', '\x01', '\u0080', 'é'.
std::string QuoteChar(unsigned char c);

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Slots are fresh nulls: building the value in place skips the temporary and the
// variant assignment of `slot = Value(...)`.
template <class T>
inline void Place(Value& slot, T&& x) {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::forward<T>(x));
}

// Single-pass, non-recursive decoder of one document (see decode.cpp).
class Parser {
 public:
  Parser(std::string_view text, const DecodeOptions* options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {
    if (options_ != nullptr && options_->on_progress) {
      next_progress_ =
          begin_ + std::min(text.size(), std::max<size_t>(options_->progress_every, 1));
    }
  }

  [[nodiscard]] Result<Value> Run();

 private:
  struct Frame {
    bool object;
    size_t start;  // first slot of this container on its scratch stack
  };
  struct SortKey {
    uint64_t prefix;
    uint32_t index;
  };

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  [[nodiscard]] std::unexpected<Error> FailEof() {
    Eof();
    return Fail(std::move(error_));
  }
  bool Invalid(char c, std::string_view context) {
    error_ = "invalid character ";
    error_ += QuoteChar(static_cast<unsigned char>(c));
    error_ += ' ';
    error_ += context;
    return false;
  }

  bool ParseScalar(Value& out);
  bool ParseString(std::string& out);
  bool ParseEscape(const char*& q, std::string& out);
  bool ParseHex4(const char* q, int32_t& cp);
  bool ParseNumber(Value& out);
  bool ParseLiteral(std::string_view word);
  bool ParseKey();
  Value CloseArray(size_t start);
  Value CloseObject(size_t start);
  void NoteRangeError(const char* begin, const char* end);

  void ReportProgress() {
    options_->on_progress(static_cast<size_t>(p_ - begin_));
    const size_t step = std::max<size_t>(options_->progress_every, 1);
    next_progress_ = static_cast<size_t>(end_ - p_) > step ? p_ + step : end_;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const DecodeOptions* options_;
  const char* next_progress_ = nullptr;  // null: nobody listens
  std::string error_;
  std::string range_error_;  // reported only when the text is otherwise valid
  std::vector<Frame> stack_;
  std::vector<Value> elements_;
  std::vector<Object::Member> members_;
  std::vector<SortKey> keys_;  // reused by CloseObject
};

}  // namespace quoll::json::detail
