#pragma once
// Test fixtures for the graph area: the default graph path of the test tree and
// a seeding helper.
// The graph database sets itself up on its first write open.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"

namespace jiv::graph_test {

inline std::filesystem::path graph() { return graph_store::default_graph_path(); }

/// Adds rows (with defaults filled) to the default graph through the locked mutation.
inline void seed(graph_store::Rows fresh) {
  graph_store::apply_defaults(fresh, false);
  graph_store::MutationStep step =
      [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(graph(), std::chrono::seconds(10), std::nullopt, nullptr, step);
  ASSERT_TRUE(out) << out.error().message();
}

}  // namespace jiv::graph_test
