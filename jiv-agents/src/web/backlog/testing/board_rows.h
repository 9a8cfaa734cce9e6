#pragma once
// The graph rows the board's end-to-end and page tests seed: one project, one
// priority, so their cards share a lane and a column.

#include "base/json_text/json_text.h"

namespace jiv::web::board_testing {

inline json_text::Json board_row(const char* id, const char* title, const char* status) {
  json_text::Json n = json_text::Json::object();
  n["id"] = id;
  n["title"] = title;
  n["status"] = status;
  n["project"] = "p";
  n["priority"] = "p2";
  return n;
}

}  // namespace jiv::web::board_testing
