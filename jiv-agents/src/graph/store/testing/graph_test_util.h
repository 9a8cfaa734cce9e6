#pragma once
// Test fixtures for the graph area: the default graph path of the test tree, a
// seeding helper, and the whole-graph mutation other paths are held against.
// The graph database sets itself up on its first write open.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "graph/store/graph_path.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/table_bridge.h"

namespace jiv::graph_test {

inline std::filesystem::path graph() { return graph_store::default_graph_path(); }

/// Adds rows (with defaults filled) to the graph at `graph_path` through the locked mutation.
inline void seed_at(const std::filesystem::path& graph_path, graph_store::Rows fresh) {
  graph_store::apply_defaults(fresh, false);
  graph_store::MutationStep step =
      [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(10), std::nullopt, nullptr, step);
  ASSERT_TRUE(out) << out.error().message();
}

/// Adds rows (with defaults filled) to the default graph.
inline void seed(graph_store::Rows fresh) { seed_at(graph(), std::move(fresh)); }

/// One locked mutation of `change` through the whole-graph path: the caller
/// reads the whole export from the tables, gives it its defaults, changes it
/// and hands the whole edited set over, so that every pass and check of the
/// mutation looks at every row.
inline Result<graph_store::MutateOutcome, graph_store::StoreError> whole_mutation(
    const std::filesystem::path& graph_path, const std::optional<graph_store::PlanRungs>& rungs,
    const std::function<void(graph_store::Rows&)>& change) {
  using graph_store::StoreError;
  auto version = backlog::version(graph_path);
  if (!version) return Err(StoreError::sqlite(version.error()));
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(StoreError::sqlite(conn.error()));
  auto stored = backlog::export_with(*conn, backlog::nodes::node_claims_by_id(), nullptr);
  if (!stored) return Err(StoreError::sqlite(stored.error()));
  graph_store::MutateRequest req;
  req.plan_rungs = rungs;
  req.rows = *stored;
  graph_store::apply_defaults(req.rows, false);
  graph_store::order_members(req.rows);
  change(req.rows);
  req.expected_version = *version;
  req.stored = std::move(*stored);
  return graph_store::locked_mutate_with_hook(graph_path, std::move(req), std::chrono::seconds(5), nullptr);
}

}  // namespace jiv::graph_test
