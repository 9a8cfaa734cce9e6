// Cost of the spawn seam: a headless Claude turn that jiv-agents hands to jiv,
// whose seam composes it and runs the native spawn in the same process, beside the
// same turn given --defaults-applied, which skips the seam. The goal is at most
// 1.3x: the seam adds one composition and one exec, not a second program start.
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
  const std::string claude = std::filesystem::path(bins + "/../fakes/bin/claude").lexically_normal().string();
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/spawn_seam_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work'").c_str());
  const std::string home = scratch + "/home";
  const std::string work = home + "/work";
  point_home_at(home);
  // Claude's own trust record for the working directory; the spawn gate admits as
  // it would for the operator (no gate bypass: that would skip the seam too).
  std::ofstream(home + "/.claude.json") << "{\"projects\":{\"" << work << "\":{\"hasTrustDialogAccepted\":true}}}";
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_CLAUDE_BIN", claude.c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "CLAUDECODE",
                        "JIV_AGENT_SELF", "JIV_CONFIG", "JIV_BIN", "JIV_PY", "JIV_SPAWN_GATE", "JIV_AGENTS_RUNTIME",
                        "CLAUDE_CONFIG_DIR"})
    unsetenv(v);
  if (::chdir(work.c_str()) != 0) return 1;

  const std::vector<std::string> seam = {agents, "spawn", "w", "-H", "claude", "--substrate", "headless", "hi"};
  std::vector<std::string> direct = seam;
  direct.push_back("--defaults-applied=enforced");
  // A turn that fails would time the refusal, not the turn: prove both first.
  for (const auto& argv : {seam, direct}) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    if (int rc = std::system((cmd + ">/dev/null 2>&1").c_str()); rc != 0) {
      std::fprintf(stderr, "bench_spawn_seam: a headless turn failed (status %d): %s\n", rc, cmd.c_str());
      return 1;
    }
  }
  auto through = time_command(seam, 40);
  auto given = time_command(direct, 40);
  report("headless claude spawn through the seam vs with --defaults-applied (goal <= 1.3x)", through, given);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
