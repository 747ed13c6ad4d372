// Errors as values: every fallible operation returns quoll::Result<T> (std::expected).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/expected.hpp"

namespace quoll {

// An error message with an optional wrapped cause. Wrap("read config failed", cause)
// reads "read config failed: <cause>" while the cause stays reachable for tests and
// for finding an exit code through any amount of wrapping.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "context: cause.text()", keeping the cause attached.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.text_);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // An error whose only meaning is the process exit status (the output stage has
  // already printed everything): text "exit code N".
  static Error Exit(int code) {
    Error e("exit code " + std::to_string(code));
    e.exit_code_ = code;
    return e;
  }

  // A short machine tag for a condition callers test for (e.g. "not_exist").
  Error& WithKind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const std::string& kind() const { return kind_; }

  // The exit code of the first exit error found along the cause chain.
  std::optional<int> exit_code() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->exit_code_) return e->exit_code_;
    }
    return std::nullopt;
  }

  // True when this error or any cause has the given kind.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::string kind_;
  std::optional<int> exit_code_;
  std::shared_ptr<Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> WrapFail(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

}  // namespace quoll

namespace quoll::detail {
// Moves the value out as a prvalue. A statement expression whose last expression
// is a reference may copy from it only after the bound temporary is destroyed,
// so the value must leave the Result before the expression ends.
template <class R>
auto TakeValue(R& r) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (std::is_const_v<R>) {
    return T(*r);
  } else {
    return T(std::move(*r));
  }
}
}  // namespace quoll::detail

// Propagates the error of a Result/Status expression; evaluates to the value otherwise.
#define QUOLL_TRY(expr)                                                         \
  ({                                                                            \
    auto&& quoll_try_r_ = (expr);                                               \
    if (!quoll_try_r_) return std::unexpected(std::move(quoll_try_r_).error()); \
    ::quoll::detail::TakeValue(quoll_try_r_);                                   \
  })
