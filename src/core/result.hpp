// Result<T>: a value or an owned error text. Nothing crosses a subsystem
// boundary as an exception; operations return Result<T> (or Status) and the
// error text is the system's own, shown to the user as written.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dovize {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is meaningless");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // clang-format off
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  // clang-format on

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const std::string& error() const& { return std::get<1>(v_).message; }
  std::string error() && { return std::move(std::get<1>(v_).message); }
  Error take_error() && { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {}
  const std::string& error() const& { return error_; }
  std::string error() && { return std::move(error_); }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// Prefixes the error of a failed result: "<context>: <error>".
template <class T>
Result<T> with_context(Result<T> r, const std::string& context) {
  if (r.ok()) return r;
  return Error{context + ": " + r.error()};
}

}  // namespace dovize

#define DOVIZE_CONCAT_INNER(a, b) a##b
#define DOVIZE_CONCAT(a, b) DOVIZE_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function when it failed.
#define DOVIZE_TRY(expr)                                                               \
  do {                                                                                 \
    auto&& DOVIZE_CONCAT(dovize_try_, __LINE__) = (expr);                              \
    if (!DOVIZE_CONCAT(dovize_try_, __LINE__).ok())                                    \
      return ::dovize::Error{std::move(DOVIZE_CONCAT(dovize_try_, __LINE__)).error()}; \
  } while (0)

// `DOVIZE_TRY_ASSIGN(auto x, f());` declares x from the value, or returns the error.
#define DOVIZE_TRY_ASSIGN(lhs, expr) DOVIZE_TRY_ASSIGN_IMPL(DOVIZE_CONCAT(dovize_try_, __LINE__), lhs, expr)
#define DOVIZE_TRY_ASSIGN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::dovize::Error{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
