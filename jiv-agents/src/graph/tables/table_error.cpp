#include "graph/tables/table_error.h"

namespace jiv::backlog::tables {

TableError TableError::refused(std::string text) {
  TableError e;
  e.text = std::move(text);
  return e;
}

TableError TableError::within(std::string_view outer) && {
  step = step.empty() ? std::string(outer) : std::string(outer) + ": " + step;
  return std::move(*this);
}

std::string TableError::message() const {
  std::string body = sql ? sql->message : text;
  return step.empty() ? body : step + ": " + body;
}

}  // namespace jiv::backlog::tables
