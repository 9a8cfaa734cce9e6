#include "session/lifecycle/session_transcripts.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::context_run {
namespace transcripts_testing {

namespace fs = std::filesystem;

constexpr const char* kClaude = "0b5c2a44-1111-4222-8333-944445555666";
constexpr const char* kCodex = "019a0000-aaaa-7bbb-8ccc-ddddeeeeffff";

TEST(SessionTranscripts, ClaudeAndCodexAreFoundOtherHarnessesNot) {
  const fs::path projects = testing::tree() / "claude-projects";
  const fs::path codex = testing::tree() / "codex-home";
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}, {"CODEX_HOME", codex.string()}});
  testing::write_file(projects / "-w-repo" / (std::string(kClaude) + ".jsonl"), "{}\n");
  const fs::path rollout = codex / "sessions/2026/01/02" / ("rollout-2026-01-02T10-00-00-" + std::string(kCodex) + ".jsonl");
  testing::write_file(rollout, "{}\n");

  SessionTranscripts t;
  EXPECT_EQ(t.find(kClaude, "claude"), projects / "-w-repo" / (std::string(kClaude) + ".jsonl"));
  EXPECT_EQ(t.find("019A0000-AAAA-7BBB-8CCC-DDDDEEEEFFFF", "codex"), rollout);
  EXPECT_EQ(t.find(kClaude, "gemini"), std::nullopt);
  EXPECT_EQ(t.find("019a0000-0000-7000-8000-000000000000", "codex"), std::nullopt);
  EXPECT_EQ(session_transcript(kCodex, "gemini"), std::nullopt);

  // The Codex index is built once per cache; a fresh lookup sees a new rollout.
  const std::string later = "019a0000-1234-7bbb-8ccc-ddddeeeeffff";
  const fs::path second = codex / "sessions/2026/01/03" / ("rollout-2026-01-03T10-00-00-" + later + ".jsonl");
  testing::write_file(second, "{}\n");
  EXPECT_EQ(t.find(later, "codex"), std::nullopt);
  EXPECT_EQ(session_transcript(later, "codex"), second);
}

}  // namespace transcripts_testing
}  // namespace jiv::context_run
