// Cost of one one-shot Gemini spawn through jiv-agents (the spawn road, the agent
// lock, the turn with its run log and watchdog, the row written and torn down, the
// journal) beside running the gemini stand-in directly with the same turn.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  const std::string bins = std::filesystem::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string fakes = std::filesystem::path(bins + "/../fakes/bin").lexically_normal().string();
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/gemini_turn_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work/.jiv'").c_str());
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_SPAWN_GATE", "0", 1);
  setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
  setenv("CI", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "GEMINI_SESSION_ID", "JIV_AGENT_SELF",
                        "JIV_CONFIG", "JIV_BIN", "JIV_PY", "GEMINI_SANDBOX"})
    unsetenv(v);
  if (::chdir((home + "/work").c_str()) != 0) return 1;
  std::system("printf '[agents.gemini]\\nheadless_yolo = true\\n' > .jiv/config.toml");

  const std::string probe = "'" + agents + "' spawn w -H gemini --substrate headless --here hi >/dev/null 2>&1";
  if (int rc = std::system(probe.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_gemini_turn: a one-shot Gemini spawn failed (status %d)\n", rc);
    return 1;
  }
  auto turn = time_command({agents, "spawn", "w", "-H", "gemini", "--substrate", "headless", "--here", "hi"}, 30);
  auto direct = time_command(
      {fakes + "/gemini", "--skip-trust", "-p", "[from: jiv]\n\nhi", "--output-format", "json", "--yolo"}, 30);
  report("one-shot gemini spawn through jiv-agents vs the stand-in run directly", turn, direct);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
