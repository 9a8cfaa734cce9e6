// What every board refresh pays: `gather` over 5,000 nodes served by a real store
// keeper, beside a floor made of exactly the calls gathering must make, taken in
// turn: one `claim sweep --json` child of the stand-in, then the keeper's rows,
// version, board facts and flow. The ratio is what gathering adds above its reads.
// `board` over the same inputs is reported beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "board/backlog_model/board.h"
#include "board/backlog_model/inputs.h"
#include "board/backlog_view/sources.h"
#include "board/store_client/store_client.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace bm = jiv::backlog_model;

constexpr int kNodes = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "gather bench: %s\n", what.c_str());
  std::exit(1);
}

void seed(const fs::path& graph) {
  jiv::graph_store::Rows rows;
  for (int i = 0; i < kNodes; ++i) {
    Json r = Json::object();
    r["id"] = fmt::format("n-{:05d}", i);
    r["title"] = fmt::format("Node {} of the board", i);
    r["project"] = fmt::format("P{:02d}", i % 20);
    r["priority"] = fmt::format("p{}", i % 4);
    if (i % 50 != 0) r["parent"] = fmt::format("n-{:05d}", i - i % 50);
    if (i % 7 == 0) r["completed_at"] = "2024-01-01T00:00:00Z";
    rows.push_back(std::move(r));
  }
  jiv::graph_store::apply_defaults(rows, false);
  if (auto err = jiv::graph_bench::write(graph, rows)) die(*err);
}

pid_t start_keeper(const std::string& worker, const fs::path& graph) {
  const fs::path sock = jiv::store_client::store_socket_for(graph);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(worker.c_str(), worker.c_str(), "--store-keeper", "--sock", sock.c_str(), "--graph", graph.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 2000 && !fs::exists(sock); ++i) ::usleep(5000);
  if (!fs::exists(sock)) die("no keeper on " + sock.string());
  return pid;
}

// Exactly what gathering has to ask for, and nothing it adds.
void floor_reads(const fs::path& graph) {
  if (!jiv::backlog_view::run_claim_sweep()) die("the sweep failed");
  auto rows = jiv::store_client::rows(graph, std::nullopt);
  if (!rows || rows->size() != static_cast<std::size_t>(kNodes)) die("rows");
  if (!jiv::store_client::version(graph)) die("version");
  (void)jiv::store_client::board_facts(graph, {});
  (void)jiv::store_client::flow(graph, Json::array(), Json(*rows));
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string scratch = scratch_dir() + "/backlog_gather_bench";
  const std::string home = scratch + "/home";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + home + "'").c_str());
  point_home_at(home);
  const std::string fake = fs::path(bin_dir() + "/../fakes/bin/jiv-agents").lexically_normal().string();
  setenv("JIV_AGENTS_BIN", fake.c_str(), 1);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  const std::string worker = bin_dir() + "/jiv-agents-worker";
  setenv("JIV_AGENTS_WORKER", worker.c_str(), 1);
  unsetenv("JIV_TRACKER_BACKEND");
  unsetenv("JIV_BOARD_SCOPE");

  const fs::path graph = fs::path(home) / "graph" / "graph.json";
  fs::create_directories(graph.parent_path());
  seed(graph);
  const pid_t keeper = start_keeper(worker, graph);

  bm::Inputs last;
  auto timed = time_calls_in_turn({[&] { last = bm::gather(graph, {}); }, [&] { floor_reads(graph); }}, rounds(30));
  if (last.fatal || last.rows.size() != static_cast<std::size_t>(kNodes)) die("gather read no rows");
  report("backlog gather at 5000 nodes vs its sweep and keeper calls alone", timed[0], timed[1]);
  auto built = time_calls([&] { (void)bm::board(last, bm::Query{}); }, rounds(30));
  report_one("backlog board over the same 5000 nodes", built);

  ::kill(keeper, SIGTERM);
  ::waitpid(keeper, nullptr, 0);
  std::error_code ec;
  fs::remove(jiv::store_client::store_socket_for(graph), ec);
  fs::remove_all(scratch, ec);
  return 0;
}
