// The jiv front door's whole-program costs: `jiv version` cold beside
// `jiv-agents version` and `tmux -V`, and a command line forwarded to the
// stand-in front end beside running the stand-in directly.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  const std::string scratch = scratch_dir() + "/front-door-bench";
  std::filesystem::create_directories(scratch);
  point_home_at(scratch + "/home");
  const std::string jiv = bin_dir() + "/jiv";
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string front = bin_dir() + "/../fakes/bin/jiv-py";
  ::setenv("JIV_FAKE_DIR", scratch.c_str(), 1);
  ::setenv("JIV_PY", front.c_str(), 1);
  ::unsetenv("JIV_AGENT_SELF");

  auto version = time_commands({{jiv, "version"}, {agents, "version"}}, 200);
  report("jiv version vs jiv-agents version (goal <= 1.2x)", version[0], version[1]);
  std::string tmux_bin;
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
    if (tmux_bin.empty() && std::filesystem::exists(p)) tmux_bin = p;
  if (!tmux_bin.empty()) {
    auto tmux = time_commands({{jiv, "version"}, {tmux_bin, "-V"}}, 200);
    report("jiv version vs tmux -V (goal <= 1x)", tmux[0], tmux[1]);
  } else {
    std::printf("jiv version vs tmux -V: skipped, tmux is not installed\n");
  }
  // A routed line pays one more program image before the stand-in whatever the door does: `env` exec-ing the
  // stand-in is that floor, the least any front door that is a program of its own can cost. A program carrying
  // the libraries whose set-up runs before main in jiv (libm's load, libstdc++'s streams and locale, libcrypto's
  // processor probe) and doing nothing else before the same exec is the floor of this program's image.
  const std::string floor_program = bin_dir() + "/../bench/startup_floor";
  auto routed = time_commands({{jiv, "agents", "list", "--json"},
                               {front, "agents", "list", "--json"},
                               {"/usr/bin/env", front, "agents", "list", "--json"},
                               {floor_program, "--exec", front, "agents", "list", "--json"}},
                              200);
  report("jiv agents list routed to the stand-in front end vs the stand-in run directly (goal <= 1.1x)", routed[0],
         routed[1]);
  report("floor: env exec-ing the stand-in vs the stand-in run directly", routed[2], routed[1]);
  report("floor: the start-up libraries' floor exec-ing the stand-in vs the stand-in run directly", routed[3],
         routed[1]);
  std::filesystem::remove_all(scratch);
  return 0;
}
