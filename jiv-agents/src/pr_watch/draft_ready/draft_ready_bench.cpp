// The draft-to-ready door's check of a command that makes no draft, through
// `jiv-agents graph-get` with the request on stdin, beside `jiv-agents graph-get`
// of one id on a small graph: one process and one store open each.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"

namespace fs = std::filesystem;

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "draft-ready-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  point_home_at((scratch / "home").string());
  const std::string agents = bin_dir() + "/jiv-agents";
  const fs::path request = scratch / "check.json";
  std::ofstream(request) << R"({"pr_draft_ready":{"check":["pr","view","12"],"cwd":")" << scratch.string() << "\"}}";
  // A small graph for the id read: the first read sets the store up.
  if (std::system((agents + " graph-get n-1 >/dev/null 2>&1 </dev/null").c_str()) < 0) return 1;
  // With an id graph-get never reads its stdin, so both runs take the request file.
  auto t = time_commands({{agents, "graph-get"}, {agents, "graph-get", "n-1"}}, rounds(30), request.string());
  report("the door's check of a non-draft command vs graph-get of one id (goal <= 1.2x)", t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
