#include "gc/sweep/graph_rows.h"

#include "graph/api/typed_api.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"

namespace jiv::gc_sweep {

namespace fs = std::filesystem;

fs::path sweep_graph_path(const paths::AgentsHome& home) {
  // The backlog graph lies beside the agents home, in the same state root. The
  // store places the legacy name itself, as every other reader hands it over.
  fs::path root = home.path().parent_path();
  if (root.empty()) root = home.path();
  return root / "graph.json";
}

Result<std::vector<json_text::Json>, std::string> read_graph_rows(const paths::AgentsHome& home) {
  const fs::path graph = sweep_graph_path(home);
  auto rows = backlog::api::rows(graph);
  if (!rows) return Err(rows.error().message());
  // An older layout kept finished nodes in a top-level archive; its rows still
  // count as graph rows, and an archive that cannot be read adds none.
  constexpr std::size_t kArchiveCap = 256u << 20;
  if (auto text = safe_read::read_regular(graph.parent_path() / "graph-archive.json", kArchiveCap))
    if (auto doc = json_text::parse(*text); doc && doc->is_object())
      if (auto it = doc->find("entries"); it != doc->end() && it->is_array())
        for (const auto& row : *it) rows->push_back(row);
  return std::move(*rows);
}

}  // namespace jiv::gc_sweep
