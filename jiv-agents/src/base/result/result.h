#pragma once
// Errors are values: every fallible operation returns Result<T, ItsError>.
//
// The convention every area follows:
// - each area has its own error types, and every error type exposes its text as
//   `std::string message() const` (error_text() reads it, and plain strings, alike);
// - propagation goes through JIV_TRY (a step whose value is not needed) and
//   JIV_ASSIGN_OR_RETURN (a step whose value is), never by hand;
// - a typed error crosses an area boundary typed; it becomes text only where it
//   is shown to a person or written into an answer;
// - exceptions of third-party libraries are caught in their adapters and at the
//   request-handler boundary only.

#include <concepts>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace jiv {

/// The value of a fallible operation, or its error. Dropping one unread is a
/// compile-time warning: a failure must be handled, passed on, or ignored on purpose.
template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

/// Wraps an error for return from a function producing Result<T, E>.
template <class E>
auto Err(E&& e) {
  return tl::make_unexpected(std::forward<E>(e));
}

/// The text of an error: the string itself, or the error type's message().
inline const std::string& error_text(const std::string& e) { return e; }
template <class E>
requires requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
}
std::string error_text(const E& e) { return e.message(); }

}  // namespace jiv

#define JIV_RESULT_CONCAT_INNER(a, b) a##b
#define JIV_RESULT_CONCAT(a, b) JIV_RESULT_CONCAT_INNER(a, b)

/// Returns the error of `expr` from the enclosing function when it failed.
#define JIV_TRY(expr)                                        \
  do {                                                       \
    auto&& jiv_try_result_ = (expr);                         \
    if (!jiv_try_result_) {                                  \
      return ::jiv::Err(std::move(jiv_try_result_).error()); \
    }                                                        \
  } while (0)

/// Declares or assigns `lhs` from the value of `expr`, or returns its error from the
/// enclosing function: JIV_ASSIGN_OR_RETURN(auto rows, read_rows(path));
#define JIV_ASSIGN_OR_RETURN(lhs, expr) \
  JIV_ASSIGN_OR_RETURN_IMPL(JIV_RESULT_CONCAT(jiv_assign_result_, __LINE__), lhs, expr)
#define JIV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) {                                     \
    return ::jiv::Err(std::move(tmp).error());    \
  }                                               \
  lhs = std::move(*tmp)
