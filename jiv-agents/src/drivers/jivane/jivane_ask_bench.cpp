// Cost of one native harness ask through jiv-agents (the ask router, the agent lock,
// the launch spec, the row marked busy and then exited from the transcript) beside
// running the jivane stand-in directly on the same resume spec.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  const std::string bins = std::filesystem::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string jivane = std::filesystem::path(bins + "/../fakes/bin/jivane").lexically_normal().string();
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/jivane_ask_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work'").c_str());
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_JIVANE_BIN", jivane.c_str(), 1);
  setenv("JIV_SPAWN_GATE", "0", 1);
  setenv("ANTHROPIC_BASE_URL", "https://llm.example", 1);
  setenv("ANTHROPIC_API_KEY", "k", 1);
  setenv("CI", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "JIV_CONFIG", "JIV_BIN",
                        "JIV_PY", "JIV_ROUTE_PROVIDER", "ANTHROPIC_AUTH_TOKEN"})
    unsetenv(v);
  if (::chdir((home + "/work").c_str()) != 0) return 1;

  const std::string spawn = "'" + agents + "' spawn ada -H jivane --substrate headless --here -m m1 hi >/dev/null 2>&1";
  if (int rc = std::system(spawn.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_jivane_ask: the native harness spawn failed (status %d)\n", rc);
    return 1;
  }
  // The stand-in's own resume of the same session, fed the spec it last received.
  std::ifstream calls(scratch + "/fake/calls.jsonl");
  std::string line;
  std::getline(calls, line);
  const std::string spec_file = scratch + "/spec.json";
  {
    auto at = line.find("\"stdin\":\"");
    std::string spec = line.substr(at + 9, line.rfind('"') - at - 9);
    std::string unescaped;
    for (size_t i = 0; i < spec.size(); ++i) {
      if (spec[i] == '\\' && i + 1 < spec.size()) ++i;
      unescaped += spec[i];
    }
    auto mode = unescaped.find("\"mode\":\"create\"");
    if (mode != std::string::npos) unescaped.replace(mode, 15, "\"mode\":\"resume\"");
    std::ofstream(spec_file) << unescaped;
  }
  auto ask = time_command({agents, "ask", "ada", "hi"}, 30);
  auto direct = time_command({"/bin/sh", "-c", "exec '" + jivane + "' < '" + spec_file + "'"}, 30);
  report("native harness ask through jiv-agents vs the stand-in run directly", ask, direct);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
