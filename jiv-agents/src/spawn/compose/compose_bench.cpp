// Cost of one whole composition: a fresh `jiv-agents spawn-overlay` process that
// gathers a compose request (configuration, backlog lookup of the named node) and
// runs every stage through the journal line, beside the fast-verb start-up of a
// fresh `jiv-agents state-root`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string scratch = scratch_dir() + "/compose_bench";
  const std::string payload = scratch + "/payload.json";

  // The timed process execs the program, so both sides pay the same start.
  if (argc == 2 && std::string(argv[1]) == "--compose") {
    int fd = ::open(payload.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) return 1;
    execl(agents.c_str(), agents.c_str(), "spawn-overlay", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--fast") {
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }

  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home'").c_str());
  {
    std::ofstream cfg(scratch + "/config.toml");
    cfg << "[agents.defaults]\nprovider = \"codex\"\neffort = \"high\"\nsubstrate = \"thread\"\n"
           "permission_mode = \"full-auto\"\npane_group = \"ops\"\n"
           "[agents.defaults.harness.codex]\nargs = [\"-c\", \"x=1\"]\n"
           "[agents.profiles.review]\nmodel = \"gpt-5.5\"\n";
    std::ofstream out(payload);
    out << R"({"kind":"compose","argv":["spawn","/review the change"],)"
           R"("scan":{"seed":"/review the change","name":"bench","flag_node":"n-1"},"verbose":true})";
  }
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_CONFIG", (scratch + "/config.toml").c_str(), 1);
  setenv("JIV_EVENTS_PATH", (scratch + "/events.jsonl").c_str(), 1);

  const std::string self = self_exe();
  auto compose = time_command({self, "--compose"}, 60);
  auto fast = time_command({self, "--fast"}, 60);
  report("one whole spawn composition in a fresh process vs fast verb start-up (state-root)", compose, fast);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
