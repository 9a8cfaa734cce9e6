#pragma once
// The backlog the store benchmarks write to: epics of twenty children, every
// seventh node blocked by a sibling, and a state root of its own.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/store/graph_store.h"

namespace jiv::graph_bench {

inline std::string node_id(int i) { return fmt::format("n-{:06x}", i); }

/// What the benchmark nodes carry beside their title, details, parent and blockers.
struct Extras {
  bool tags = false;      ///< a `bench` tag on every node
  bool sessions = false;  ///< an open execute session on every fiftieth node
};

/// `n` benchmark nodes with their defaults filled.
inline graph_store::Rows rows(int n, Extras extras) {
  graph_store::Rows out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    graph_store::Json r = graph_store::Json::object();
    r["id"] = node_id(i);
    r["title"] = fmt::format("Benchmark node {} of the backlog", i);
    r["details"] = "A node of the benchmark graph, with a little prose.";
    if (i % 20 != 0) r["parent"] = node_id(i - i % 20);
    if (i % 7 == 3 && i > 3) r["blocked_by"] = graph_store::Json::array({node_id(i - 2)});
    if (extras.tags) r["tags"] = graph_store::Json::array({"bench"});
    if (extras.sessions && i % 50 == 5)
      r["sessions"] = graph_store::Json::array({graph_store::Json::parse(
          R"({"phase":"execute","harness":"claude","session_id":"s-bench","started_at":"2025-01-01T00:00:00Z"})")});
    out.push_back(std::move(r));
  }
  graph_store::apply_defaults(out, false);
  return out;
}

/// A fresh state root `name` under the bench scratch directory, pointed to by
/// the environment the store reads (with the agents home when `agents_home`).
inline std::filesystem::path state_root(const std::string& name, bool agents_home) {
  std::filesystem::path root = std::filesystem::path(bench::scratch_dir()) / name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  setenv("JIV_STATE_DIR", root.c_str(), 1);
  setenv("JIV_CLAIMS_ROOT", (root / "claims-root").c_str(), 1);
  if (agents_home) setenv("JIV_AGENTS_HOME", (root / "agents").c_str(), 1);
  return root;
}

/// Writes `fresh` into the graph at `graph` through the locked mutation; the
/// error's text when it fails.
inline std::optional<std::string> write(const std::filesystem::path& graph, const graph_store::Rows& fresh) {
  graph_store::MutationStep step = [&](graph_store::Rows& current) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (const auto& r : fresh) current.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(graph, std::chrono::seconds(120), std::nullopt, nullptr, step);
  if (!out) return out.error().message();
  return std::nullopt;
}

}  // namespace jiv::graph_bench
