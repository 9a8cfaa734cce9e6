#pragma once
// Records written inline for the history tests, and sources that loaded empty.

#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "history/agents_history/sources.h"

namespace jiv::agents_history::testing {

inline Json doc(std::string_view text) { return *json_text::parse(text); }

inline std::vector<Json> doc_rows(std::string_view text) {
  const Json v = doc(text);
  return std::vector<Json>(v.begin(), v.end());
}

inline Sources no_records() {
  Sources s;
  s.registry = std::vector<Json>{};
  s.receipts = std::vector<Receipt>{};
  s.graph = std::vector<Json>{};
  s.ledger = std::vector<Json>{};
  return s;
}

}  // namespace jiv::agents_history::testing
