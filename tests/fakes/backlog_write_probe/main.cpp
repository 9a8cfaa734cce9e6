// A test tool that writes to a machine's backlog as a program of that machine
// would, reading its home and state root from the environment it is started with:
//   backlog_write_probe node ID [GRAPH]  inserts node ID through the library's own
//                                        write connection (GRAPH: another graph file)
//   backlog_write_probe row JSON         adds the row through the mutation frame
// It exits 0 when the write committed, 3 when it did not, 2 on a wrong call. The
// tests start it instead of forking themselves: a fork of a test that runs a
// server thread could deadlock on a lock that thread held.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"

int main(int argc, char** argv) {
  const std::string_view what = argc >= 2 ? argv[1] : "";
  if (what == "node" && (argc == 3 || argc == 4)) {
    const std::string id = argv[2];
    auto c = jiv::backlog::open(argc == 4 ? std::filesystem::path(argv[3]) : jiv::backlog::settings::graph_path());
    if (!c) return 3;
    const char* home = std::getenv("HOME");
    const std::string machine = home ? std::filesystem::path(home).filename().string() : std::string();
    auto ok = c->exec("INSERT INTO nodes (id, ordinal, slug, title, status, priority) VALUES ('" + id + "', 7, '" + id +
                      "', 'written on " + machine + "', 'idea', 'p2')");
    return ok ? 0 : 3;
  }
  if (what == "row" && argc == 3) {
    auto row = nlohmann::ordered_json::parse(argv[2], nullptr, false);
    if (row.is_discarded()) return 2;
    jiv::graph_store::MutationStep step = [&](jiv::graph_store::Rows& rows) {
      rows.push_back(row);
      return jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError>(
          jiv::graph_store::StepAnswer::write);
    };
    auto out = jiv::graph_store::mutate_rows(jiv::backlog::settings::graph_path(), std::chrono::seconds(10),
                                             std::nullopt, nullptr, step);
    return out ? 0 : 3;
  }
  std::fputs("usage: backlog_write_probe node ID [GRAPH] | row JSON\n", stderr);
  return 2;
}
