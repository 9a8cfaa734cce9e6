#include "lead/termination/history_scan.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_history {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

constexpr const char* kId = "0199a1b2-0000-4000-8000-000000000001";

class HolderTranscript : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").c_str(), 1);
    ::setenv("CODEX_HOME", (t::tree() / "codex").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("JIV_CLAUDE_PROJECTS_DIR");
    ::unsetenv("CODEX_HOME");
  }
  const fs::path sessions = t::tree() / "codex" / "sessions";
};

TEST_F(HolderTranscript, ClaudeLooksInTheProjectsDirectory) {
  EXPECT_FALSE(hygiene_transcript_for_holder("claude", kId));
  const fs::path p = t::tree() / "projects" / "-work-p" / (std::string(kId) + ".jsonl");
  t::write_file(p, "{}\n");
  EXPECT_EQ(hygiene_transcript_for_holder("claude", kId), p);
  // Only the session's own file counts, and the id is not a pattern.
  t::write_file(t::tree() / "projects" / "-work-q" / "0199a1b2.jsonl", "{}\n");
  EXPECT_FALSE(hygiene_transcript_for_holder("claude", "0199a1b2"));
}

TEST_F(HolderTranscript, CodexTakesTheFirstRolloutNamingTheId) {
  EXPECT_FALSE(hygiene_transcript_for_holder("codex", kId)) << "no sessions tree";
  t::write_file(sessions / "2026" / "03" / "01" / (std::string("notes-") + kId + ".jsonl"), "");
  t::write_file(sessions / "2026" / "03" / "02" / "rollout-2026-03-02-other.jsonl", "");
  EXPECT_FALSE(hygiene_transcript_for_holder("codex", kId));
  const fs::path later = sessions / "2026" / "03" / "02" / (std::string("rollout-2026-03-02-") + kId + ".jsonl");
  const fs::path earlier = sessions / "2026" / "03" / "01" / (std::string("rollout-2026-03-01-") + kId + ".jsonl");
  t::write_file(later, "");
  t::write_file(earlier, "");
  EXPECT_EQ(hygiene_transcript_for_holder("codex", kId), earlier);
  EXPECT_EQ(hygiene_transcript_for_holder("codex", "2026-03-02-0199"), later) << "any part of the name";
}

TEST_F(HolderTranscript, NothingForAnEmptyIdOrAnotherHarness) {
  t::write_file(sessions / "rollout-x.jsonl", "");
  t::write_file(t::tree() / "projects" / "-p" / (std::string(kId) + ".jsonl"), "");
  EXPECT_FALSE(hygiene_transcript_for_holder("codex", ""));
  EXPECT_FALSE(hygiene_transcript_for_holder("claude", ""));
  EXPECT_FALSE(hygiene_transcript_for_holder("gemini", kId));
  EXPECT_FALSE(hygiene_transcript_for_holder("Claude", kId));
}

}  // namespace
}  // namespace jiv::lead_history
