/*
 * Builds and prints backlog errors: within puts the outer step in front, so cause "x" wrapped in
 * "b" and then "a" reads "a: b: x".
 */
#include "graph/store/db_error.h"

namespace jiv::backlog {

DbError DbError::failure(std::string text) {
  DbError e;
  e.cause = std::move(text);
  return e;
}

DbError DbError::within(std::string_view outer) && {
  step = step.empty() ? std::string(outer) : std::string(outer) + ": " + step;
  return std::move(*this);
}

std::string DbError::message() const {
  std::string body = std::visit([](const auto& c) -> std::string { return error_text(c); }, cause);
  return step.empty() ? body : step + ": " + body;
}

}  // namespace jiv::backlog
