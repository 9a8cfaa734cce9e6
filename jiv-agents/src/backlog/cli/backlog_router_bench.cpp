// Every forwarded backlog verb pays the router, so its cost is timed whole: a
// fresh `jiv-agents backlog frobnicate` handed to the stand-in front end, beside
// its floor, one fresh jiv-agents running its cheapest fast verb plus one run of
// the stand-in started directly (one exec, no child, no store opened).
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  namespace fs = std::filesystem;
  const fs::path scratch = fs::absolute(scratch_dir()) / "backlog-router-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "fake");
  point_home_at((scratch / "home").string());
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string front = fs::path(bin_dir() + "/../fakes/bin/jiv-py").lexically_normal().string();
  ::setenv("JIV_FAKE_DIR", (scratch / "fake").c_str(), 1);
  ::setenv("JIV_PY", front.c_str(), 1);
  ::unsetenv("FAKE_JIV_PY_EXIT");
  ::unsetenv("JIV_TRACKER_BACKEND");

  auto t =
      time_commands({{agents, "backlog", "frobnicate"}, {agents, "state-root"}, {front, "backlog", "frobnicate"}}, 300);
  report("jiv-agents backlog frobnicate forwarded vs state-root plus the stand-in run directly (goal <= 1.1x)", t[0],
         plus(t[1], t[2]));
  fs::remove_all(scratch);
  return 0;
}
