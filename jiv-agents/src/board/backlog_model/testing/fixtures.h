#pragma once
// Small fixtures the read model's tests share: JSON from text and inputs made
// straight from rows, without a gathering.

#include <string_view>
#include <vector>

#include "board/backlog_model/inputs.h"

namespace jiv::backlog_model::testing {

inline Json js(std::string_view text) {
  auto v = json_text::parse(text);
  return v ? *v : Json();
}

/// Inputs of `rows` given as JSON object texts, on the graph backend, every project in scope.
inline Inputs inputs_of(std::initializer_list<std::string_view> rows) {
  Inputs in;
  for (auto r : rows) in.rows.push_back(js(r));
  in.flow = js(R"({"available":false,"reason":"test"})");
  return in;
}

}  // namespace jiv::backlog_model::testing
