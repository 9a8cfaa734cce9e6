// `node_update` of one field through the one-shot store lane on a store of
// 5,000 nodes, beside its floor in the same run: a fresh process doing one
// single-row mutation of the same one-field edit (this program run again in
// its floor mode).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;

namespace {

constexpr int kNodes = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "node_update_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor's process: one single-row write of the edit the request asks.
int floor_mode(const fs::path& graph, const std::string& id, const std::string& title) {
  auto r = jiv::backlog::mutate_single_row(graph, "node_update", [&](gs::Rows& rows) -> jiv::Result<bool, jiv::backlog::DbError> {
    gs::Json* row = gs::find_row(rows, id);
    if (!row) return false;
    (*row)["title"] = title;
    return true;
  });
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 5 && std::string(argv[1]) == "--floor") return floor_mode(argv[2], argv[3], argv[4]);
  const fs::path scratch = fs::absolute(scratch_dir()) / "node-update-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  point_home_at((scratch / "home").string());
  const fs::path graph = gs::default_graph_path();
  if (auto e = jiv::graph_bench::write(graph, jiv::graph_bench::rows(kNodes, {}))) die(*e);
  const std::string id = jiv::graph_bench::node_id(2500);
  const std::string title = "A title the bench writes";
  const fs::path request = scratch / "request.json";
  {
    std::ofstream out(request);
    out << R"({"id":1,"method":"api","params":{"op":"node_update","id":")" << id
        << R"(","input":{"title":")" << title << R"("}}})" << '\n';
  }
  const std::string worker = bin_dir() + "/jiv-agents-worker";
  {
    // One warm-up run that must land, so the timing measures a write that works.
    int in = ::open(request.c_str(), O_RDONLY | O_CLOEXEC);
    int pid = spawn_child({worker, "--store-exec", "--graph", graph.string()}, in);
    ::close(in);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die("the worker's node_update did not land");
  }
  auto t = time_commands({{worker, "--store-exec", "--graph", graph.string()},
                          {self_exe(), "--floor", graph.string(), id, title}},
                         rounds(20), request.string());
  report("node_update of one field through --store-exec (5,000 nodes) vs a fresh process's single-row write "
         "(goal <= 1.2x)",
         t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
