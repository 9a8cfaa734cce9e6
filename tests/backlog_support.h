#pragma once
// What the backlog verbs' end-to-end tests share: rows seeded into the graph the
// built program reads, a stored row and the whole graph read back, the
// stand-ins' call log and the workflow events journaled into the test tree's
// spaces.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "store/store_conn/store_conn.h"

namespace jiv::testing::backlog_support {

using json_text::Json;

/// Adds rows (with defaults filled) to the graph the verbs read.
inline void seed(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

/// The stored row of `id`, or null.
inline Json stored(const std::string& id) {
  auto rows = graph_store::read_rows(backlog::settings::graph_path());
  if (rows)
    for (auto& r : *rows)
      if (r.contains("id") && r["id"] == id) return r;
  return nullptr;
}

/// The whole graph as text: two equal texts mean nothing was written between.
inline std::string version() {
  auto rows = graph_store::read_rows(backlog::settings::graph_path());
  return rows ? graph_store::to_python_json(Json(*rows)) : "";
}

/// The calls the stand-ins logged under their knob directory.
inline std::vector<nlohmann::json> calls(const std::filesystem::path& fake) {
  std::vector<nlohmann::json> out;
  std::ifstream in(fake / "calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

/// The events of `type` journaled into any space of the test tree, in order;
/// member order is part of an event's contract, so it is kept.
inline std::vector<nlohmann::ordered_json> events(const std::string& type) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& f : files_under(tree() / "home/.jiv/spaces")) {
    if (f.filename() != "events.db") continue;
    auto c = store_conn::open_read(f);
    if (!c) continue;
    auto q = c->prepare("SELECT line FROM events ORDER BY seq");
    while (q && *q->step()) {
      auto e = nlohmann::ordered_json::parse(q->col_text(0), nullptr, false);
      if (!e.is_discarded() && e.value("type", "") == type) out.push_back(e);
    }
  }
  return out;
}

}  // namespace jiv::testing::backlog_support
