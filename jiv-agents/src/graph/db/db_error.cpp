/*
 * Builds store failures, adds the step they belong to, and renders the cause's text only when
 * message() asks for it.
 */
#include "graph/db/db_error.h"

namespace jiv::backlog::db {

DbError DbError::failure(std::string text) {
  DbError e;
  e.cause = std::move(text);
  return e;
}

DbError DbError::within(std::string_view outer) && {
  tables::add_outer_step(step, outer);
  return std::move(*this);
}

std::string DbError::message() const {
  return tables::under_step(step, std::visit([](const auto& c) -> std::string { return error_text(c); }, cause));
}

}  // namespace jiv::backlog::db
