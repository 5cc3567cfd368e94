// A value or a plain-English error text, the way every fallible operation of the host answers.
// Error texts travel unchanged to the front end. Thread-safety: a plain value type.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velkor {

// The error side of a Result: one English sentence, shown to the user as it is.
struct Err {
  std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}   // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.text)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }

 private:
  std::string error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace velkor

#define VELKOR_CONCAT_INNER(a, b) a##b
#define VELKOR_CONCAT(a, b) VELKOR_CONCAT_INNER(a, b)

// TRY(auto x, expr): evaluates expr; on error returns that error from the enclosing function,
// otherwise binds the value to the declaration.
#define TRY(decl, expr) TRY_IMPL(VELKOR_CONCAT(try_result_, __LINE__), decl, expr)
#define TRY_IMPL(tmp, decl, expr)                              \
  auto tmp = (expr);                                           \
  if (!tmp.ok()) return ::velkor::Err{std::move(tmp).error()}; \
  decl = std::move(tmp).value()

// TRY_VOID(expr): evaluates a Result<void> (or any Result) and returns its error if it failed.
#define TRY_VOID(expr)                                                                     \
  do {                                                                                     \
    auto try_void_result_ = (expr);                                                        \
    if (!try_void_result_.ok()) return ::velkor::Err{std::move(try_void_result_).error()}; \
  } while (0)
