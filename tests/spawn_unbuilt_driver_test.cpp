// A spawn on a harness lane whose driver is not built, through the real spawn
// gate: the refusal is decided before the gate is asked, so neither the
// operator's spawn nor an agent's takes an admission, a claim or a journal line.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

TEST(UnbuiltDriver, ASpawnThroughTheRealGateLeavesNothingButTheRefusal) {
  struct Case {
    const char* who;
    std::optional<std::string> agent_self;
  };
  const Case callers[] = {{"the operator", std::nullopt}, {"an agent", "lead"}};
  for (const auto& c : callers) {
    for (const char* harness : {"agy", "grok", "zcode"}) {
      SCOPED_TRACE(std::string(c.who) + " spawning " + harness);
      RunOptions o;
      for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                            "CODEX_SESSION_ID", "CLAUDECODE", "JIV_SPAWN_GATE", "JIV_BIN", "JIV_PY"})
        o.env[v] = std::nullopt;
      o.env["JIV_AGENT_SELF"] = c.agent_self;
      o.cwd = tree();
      // Defaults already applied: the spawn stays on the in-process road, whose gate is the real one.
      auto r = run({bin("jiv-agents").string(), "spawn", "w", "-H", harness, "--headless", "--here", "--no-wait",
                    "--defaults-applied", "fix", "it"},
                   o);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, std::string("jiv-agents: spawn: the ") + harness +
                           " harness driver is not built into this jiv-agents yet; nothing was spawned\n");
      EXPECT_EQ(r.out, "");
      // No registry row, no claim store, no journal: the home holds nothing at all.
      EXPECT_EQ(files_under(tree() / "home"), std::vector<fs::path>{});
    }
  }
}

}  // namespace
}  // namespace jiv::testing
