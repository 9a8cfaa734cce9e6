/*
 * Keeps a failure's step path apart from its body and joins them only in the message, so a SQLite
 * error keeps its code however many steps are added.
 */
#include "graph/tables/table_error.h"

namespace jiv::backlog::tables {

TableError TableError::refused(std::string text) {
  TableError e;
  e.text = std::move(text);
  return e;
}

TableError TableError::within(std::string_view outer) && {
  add_outer_step(step, outer);
  return std::move(*this);
}

std::string TableError::message() const { return under_step(step, sql ? sql->message() : text); }

void add_outer_step(std::string& step, std::string_view outer) {
  // Steps grow outwards: `copy` within `import` reads `import: copy`.
  step = step.empty() ? std::string(outer) : std::string(outer) + ": " + step;
}

std::string under_step(const std::string& step, std::string body) { return step.empty() ? body : step + ": " + body; }

}  // namespace jiv::backlog::tables
