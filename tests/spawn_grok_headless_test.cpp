// A headless Grok spawn through the real spawn gate: the shipped harness contract
// declares no Grok headless form, so the driver refuses with the contract's own
// reason, for the operator's spawn and an agent's alike, and no row is written.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/state/decode.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

TEST(GrokHeadless, ASpawnThroughTheRealGateIsRefusedWithTheContractsReason) {
  struct Case {
    const char* who;
    std::optional<std::string> agent_self;
  };
  const Case callers[] = {{"the operator", std::nullopt}, {"an agent", "lead"}};
  for (const auto& c : callers) {
    SCOPED_TRACE(c.who);
    RunOptions o;
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CODEX_SESSION_ID", "CLAUDECODE", "JIV_SPAWN_GATE", "JIV_BIN", "JIV_PY"})
      o.env[v] = std::nullopt;
    o.env["JIV_AGENT_SELF"] = c.agent_self;
    // The gate's CPU reading must not depend on what else the machine runs.
    o.env["PATH"] = idle_footprint_probe_dir().string() + ":/usr/bin:/bin";
    o.cwd = tree();
    // Defaults already applied: the spawn stays on the in-process road, whose gate is the real one.
    auto r = run({bin("jiv-agents").string(), "spawn", "w", "-H", "grok", "--headless", "--here", "--no-wait",
                  "--defaults-applied", "fix", "it"},
                 o);
    EXPECT_EQ(r.exit_code, 2);
    // The real gate may note its machine readings first; the refusal is the last line.
    const std::string refusal =
        "harness capability contract: harness \"grok\" field \"resume_strategy\": lane \"headless_create\" is "
        "unsupported\n";
    ASSERT_GE(r.err.size(), refusal.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - refusal.size()), refusal) << r.err;
    EXPECT_EQ(r.out, "");
    auto reg = jiv::state::load_registry(tree() / "home" / ".jiv" / "agents" / "registry.json");
    if (reg) {
      EXPECT_EQ(reg->find("w"), nullptr) << "no row is written";
    }
  }
}

}  // namespace
}  // namespace jiv::testing
