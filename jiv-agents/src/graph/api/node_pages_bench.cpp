// The reads of the typed API on a store of 5,000 nodes, each beside its floor in
// the same run: a page of 50 nodes beside decoding every row and one claims
// read (the page decodes, filters and sorts everything, so the cut must be
// cheap), and the row versions of 50 ids beside one `SELECT id, version` of
// those ids per table.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "graph/api/typed_api.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
namespace api = jiv::backlog::api;

namespace {

constexpr int kNodes = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "node_pages_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "node-pages-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  point_home_at((scratch / "home").string());
  const fs::path graph = gs::default_graph_path();
  if (auto e = jiv::graph_bench::write(graph, jiv::graph_bench::rows(kNodes, {}))) die(*e);
  auto rows = api::rows(graph);
  if (!rows) die("rows: " + rows.error().message());
  const std::map<std::string, std::int64_t> ordinals;

  api::Page page;
  page.first = 50;
  page.after = api::encode_cursor(2000, jiv::graph_bench::node_id(2000));
  const auto p = api::nodes_in_with_ordinals(*rows, {}, page, ordinals);
  if (p.nodes.size() != 50) die("the page is not 50 nodes");
  std::size_t decoded = 0;
  auto t = time_calls_in_turn({[&] { (void)api::nodes_in_with_ordinals(*rows, {}, page, ordinals); },
                               [&] {
                                 auto claims = jiv::backlog::nodes::node_claims_by_id();
                                 std::size_t n = claims.size();
                                 for (const auto& r : *rows) n += jiv::backlog::model::Node::from_json(r) ? 1 : 0;
                                 decoded = n;
                               }},
                              rounds(40));
  if (decoded < static_cast<std::size_t>(kNodes)) die("the floor decoded too few rows");
  report("nodes page of 50 after a cursor (5,000 nodes) vs decoding every row and one claims read (goal <= 1.3x)", t[0],
         t[1]);

  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(jiv::graph_bench::node_id(i * 97));
  const auto versions = jiv::backlog::row_versions(graph, ids);
  if (!versions || versions->size() != 50) die("row versions of 50 ids");
  std::string in = "(";
  for (std::size_t i = 0; i < ids.size(); ++i) in += (i ? ",?" : "?");
  in += ")";
  auto v = time_calls_in_turn({[&] { (void)jiv::backlog::row_versions(graph, ids); },
                               [&] {
                                 auto conn = jiv::backlog::read_connection(graph);
                                 if (!conn) die("read connection");
                                 for (const char* table : {"nodes", "nodes_raw"}) {
                                   auto st = conn->prepare(std::string("SELECT id, version FROM ") + table +
                                                           " WHERE id IN " + in);
                                   if (!st) die("prepare");
                                   for (std::size_t i = 0; i < ids.size(); ++i)
                                     st->bind(static_cast<int>(i + 1), std::string_view(ids[i]));
                                   while (true) {
                                     auto more = st->step();
                                     if (!more || !*more) break;
                                   }
                                 }
                               }},
                              rounds(200));
  report("row versions of 50 ids vs one SELECT id, version of them per table (goal <= 1.5x)", v[0], v[1]);
  fs::remove_all(scratch);
  return 0;
}
