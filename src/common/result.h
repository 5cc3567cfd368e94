// A value or a plain-English error text, the way every fallible operation of the host answers.
// Error texts travel unchanged to the front end. Thread-safety: a plain value type.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velkor {

// What sort of failure an error is, for code that must act on it; the user only ever sees the
// text. Most errors are kOther: a kind is given only where some caller decides by it.
enum class ErrorKind {
  kOther,
  kNotFound,        // the thing named (a program, a key, a release) is not there
  kTooLarge,        // refused by a size or count limit
  kUnavailable,     // refused for now because a shared resource is busy; trying again may work
  kTimedOut,        // gave up waiting
  kUnreachable,     // nothing of a request went out: its host did not resolve or could not be reached
  kPathChanged,     // a path changed between being judged and being used
  kCancelled,       // a stop came before the work began, and nothing was done
  kFailedSilently,  // a program ended in failure without a word
};

// The error side of a Result: one English sentence, shown to the user as it is, and its kind.
struct Err {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
};

inline Err err(std::string text) { return Err{std::move(text)}; }
inline Err err(ErrorKind kind, std::string text) { return Err{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const& { return std::get<1>(v_).text; }
  std::string&& error() && { return std::move(std::get<1>(v_).text); }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  // The whole error, text and kind, to hand on as it is.
  const Err& failure() const& { return std::get<1>(v_); }
  Err&& failure() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return error_.text; }
  std::string&& error() && { return std::move(error_.text); }
  ErrorKind error_kind() const { return error_.kind; }
  const Err& failure() const& { return error_; }
  Err&& failure() && { return std::move(error_); }

 private:
  Err error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace velkor

#define VELKOR_CONCAT_INNER(a, b) a##b
#define VELKOR_CONCAT(a, b) VELKOR_CONCAT_INNER(a, b)

// TRY(auto x, expr): evaluates expr; on error returns that error (text and kind) from the
// enclosing function, otherwise binds the value to the declaration.
#define TRY(decl, expr) TRY_IMPL(VELKOR_CONCAT(try_result_, __LINE__), decl, expr)
#define TRY_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::velkor::Err(std::move(tmp).failure()); \
  decl = std::move(tmp).value()

// TRY_VOID(expr): evaluates a Result<void> (or any Result) and returns its error if it failed.
#define TRY_VOID(expr)                                                                       \
  do {                                                                                       \
    auto try_void_result_ = (expr);                                                          \
    if (!try_void_result_.ok()) return ::velkor::Err(std::move(try_void_result_).failure()); \
  } while (0)
