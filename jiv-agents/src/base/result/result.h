#pragma once
// Errors are values: every fallible operation returns Result<T, ItsError>.

#include <tl/expected.hpp>

namespace jiv {

template <class T, class E>
using Result = tl::expected<T, E>;

/// Wraps an error for return from a function producing Result<T, E>.
template <class E>
auto Err(E&& e) {
  return tl::make_unexpected(std::forward<E>(e));
}

}  // namespace jiv
