// Cost of `jiv-agents territory-rows` in a fresh process over a backlog of
// 20,000 nodes and 20 live teams (ten project teams, ten epic teams), beside a
// fresh process that reads what the verb must read and no more: one scan of the
// nine node columns the territories use on a raw SQLite read connection and one
// read-only registry load, then the fast verb `state-root`. The ratio is what
// the verb pays above its reads: compiling twenty scopes and the leadless ones,
// the node owners and the live count.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

constexpr int kProjects = 20;
constexpr int kNodesPerProject = 1000;
constexpr int kEpicEvery = 50;

std::string project(int p) { return fmt::format("P{:02d}", p); }
std::string node_id(int p, int i) { return fmt::format("P{:02d}-{:04d}", p, i); }

void seed(const std::string& config) {
  std::string toml = "[work.workspaces.main]\nprojects = [";
  for (int p = 0; p < kProjects; ++p)
    toml +=
        fmt::format("{}{{name=\"{}\",short_name=\"s{}\",path=\"~/code/{}\"}}", p ? "," : "", project(p), p, project(p));
  std::ofstream(config) << toml << "]\n";
  jiv::graph_store::Rows rows;
  for (int p = 0; p < kProjects; ++p)
    for (int i = 0; i < kNodesPerProject; ++i) {
      Json r = Json::object();
      r["id"] = node_id(p, i);
      r["title"] = fmt::format("Node {} of project {}", i, p);
      r["project"] = project(p);
      r["type"] = i % kEpicEvery == 0 ? "epic" : "task";
      if (i % kEpicEvery != 0) r["parent"] = node_id(p, i - i % kEpicEvery);
      rows.push_back(std::move(r));
    }
  jiv::graph_store::apply_defaults(rows, false);
  if (auto err = jiv::graph_bench::write(jiv::org_board::scope::graph_json_path(), rows)) {
    std::fprintf(stderr, "territory_rows bench: %s\n", err->c_str());
    std::exit(1);
  }
  std::vector<jiv::state::RegistryEntry> leads;
  for (int t = 0; t < 20; ++t) {
    jiv::state::RegistryEntry r;
    r.name = fmt::format("lead-{:02d}", t);
    r.short_id = r.name;
    r.harness = "claude";
    r.harness_session_id = "session-" + r.name;
    r.cwd = "/w";
    r.status = jiv::state::AgentStatus::Live;
    // Ten project teams over P00..P09; ten epic teams over an epic of P10..P19.
    r.role_level = t < 10 ? 1 : 2;
    r.role_scope = t < 10 ? project(t) : node_id(t, kEpicEvery * 3);
    leads.push_back(std::move(r));
  }
  auto done = jiv::state::update_registry(jiv::paths::AgentsHome::from_env().registry_json(),
                                          [&](jiv::state::Registry& reg) { reg.agents = leads; });
  if (!done) {
    std::fprintf(stderr, "territory_rows bench: registry write failed\n");
    std::exit(1);
  }
}

// What the verb cannot do without: the nine columns of every node and the registry.
void reads() {
  const fs::path db = jiv::org_board::scope::graph_json_path().parent_path() / "graph.db";
  auto conn = jiv::store_conn::open_read(db);
  if (!conn) std::exit(1);
  auto st = conn->prepare(
      "SELECT id, kind, parent_id, project, cwd, status, completed_at, superseded_by, deferred_at FROM nodes");
  if (!st) std::exit(1);
  std::size_t n = 0, bytes = 0;
  while (st->step().value_or(false)) {
    ++n;
    for (int c = 0; c < 9; ++c) bytes += st->col_view(c).size();
  }
  if (n != static_cast<std::size_t>(kProjects * kNodesPerProject) || bytes == 0) std::exit(1);
  if (!jiv::registry_read::load(jiv::paths::AgentsHome::from_env().registry_json())) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string scratch = scratch_dir() + "/territory_rows_bench";
  const std::string home = scratch + "/home";
  const std::string config = scratch + "/config.toml";
  if (argc == 2 && std::string(argv[1]) == "--rows") {
    execl(agents.c_str(), agents.c_str(), "territory-rows", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--reads") {
    reads();
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + home + "'").c_str());
  point_home_at(home);
  setenv("JIV_CONFIG", config.c_str(), 1);
  seed(config);
  const std::string self = self_exe();
  auto rows = time_commands({{self, "--rows"}, {self, "--reads"}}, 30);
  report("territory-rows at 20000 nodes and 20 live teams vs state-root after one node scan and one registry load",
         rows[0], rows[1]);
  return 0;
}
