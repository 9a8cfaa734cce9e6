/*
 * Builds small Claude and Codex trees in a test directory, points the lookup at them through
 * environment variables, and compares the answers with the files written. One test covers finding
 * and the lifetime of the cache, the other checks that open agrees with find and that its
 * descriptor reads the right file.
 */
#include "session/lifecycle/session_transcripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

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
  // The session id is the last part of the rollout's name, after the timestamp.
  const fs::path rollout = codex / "sessions/2026/01/02" / ("rollout-2026-01-02T10-00-00-" + std::string(kCodex) + ".jsonl");
  testing::write_file(rollout, "{}\n");

  SessionTranscripts t;
  EXPECT_EQ(t.find(kClaude, "claude"), projects / "-w-repo" / (std::string(kClaude) + ".jsonl"));
  // The id is given in upper case while the file has it in lower case; both are lowered before
  // they are compared.
  EXPECT_EQ(t.find("019A0000-AAAA-7BBB-8CCC-DDDDEEEEFFFF", "codex"), rollout);
  // This id has a Claude file, so only the harness name can cause the empty answer.
  EXPECT_EQ(t.find(kClaude, "gemini"), std::nullopt);
  EXPECT_EQ(t.find("019a0000-0000-7000-8000-000000000000", "codex"), std::nullopt);
  EXPECT_EQ(session_transcript(kCodex, "gemini"), std::nullopt);

  // The Codex index is built once per cache; a fresh lookup sees a new rollout.
  const std::string later = "019a0000-1234-7bbb-8ccc-ddddeeeeffff";
  const fs::path second = codex / "sessions/2026/01/03" / ("rollout-2026-01-03T10-00-00-" + later + ".jsonl");
  testing::write_file(second, "{}\n");
  // The object built its index during the earlier lookups, so the new rollout is unknown to it,
  // while the free function below starts afresh and finds it.
  EXPECT_EQ(t.find(later, "codex"), std::nullopt);
  EXPECT_EQ(session_transcript(later, "codex"), second);
}

// Opening answers what finding answers, and the descriptor reads that file.
TEST(SessionTranscripts, OpenAnswersWhatFindAnswers) {
  const fs::path projects = testing::tree() / "claude-projects";
  const fs::path codex = testing::tree() / "codex-home";
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}, {"CODEX_HOME", codex.string()}});
  const std::string in_b = "0b5c2a44-2222-4222-8333-944445555666", dangling = "0b5c2a44-3333-4222-8333-944445555666";
  // Gives "-a" no transcript that can be opened, so a search that meets it first must go on to
  // "-b".
  testing::write_file(projects / "-a" / "notes.txt", "x");
  testing::write_file(projects / "-b" / (in_b + ".jsonl"), "from b\n");
  testing::write_file(projects / "-b" / (dangling + ".jsonl"), "real\n");
  // The link's target does not exist, so opening it fails with ENOENT. Both calls must pass over
  // it and return the real file in "-b", whichever directory is listed first.
  fs::create_symlink(projects / "-a" / "gone", projects / "-a" / (dangling + ".jsonl"));
  const fs::path rollout = codex / "sessions/2026/01/02" / ("rollout-2026-01-02T10-00-00-" + std::string(kCodex) + ".jsonl");
  testing::write_file(rollout, "rollout\n");

  struct Case {
    std::string sid, harness, content;  // content empty: not found
  };
  const Case cases[] = {{in_b, "claude", "from b\n"},
                        {dangling, "claude", "real\n"},
                        {"0b5c2a44-9999-4222-8333-944445555666", "claude", ""},
                        {"not-a-uuid", "claude", ""},
                        {in_b, "gemini", ""},
                        {kCodex, "codex", "rollout\n"},
                        {"019a0000-0000-7000-8000-000000000000", "codex", ""}};
  SessionTranscripts t;
  for (const auto& c : cases) {
    auto found = t.find(c.sid, c.harness);
    auto opened = t.open(c.sid, c.harness);
    // Must hold before the paths are compared, since *found is read only when both calls gave an
    // answer.
    ASSERT_EQ(found.has_value(), opened.has_value()) << c.sid << " " << c.harness;
    EXPECT_EQ(found.has_value(), !c.content.empty()) << c.sid << " " << c.harness;
    if (!opened) continue;
    EXPECT_EQ(opened->path, *found);
    ASSERT_TRUE(opened->fd.ok());
    std::string got(64, '\0');
    // A failed read returns -1, which is clamped to 0 so that the resize gives an empty string and
    // the comparison fails cleanly. The 64 bytes are more than any content used here.
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(opened->fd.get(), got.data(), got.size()))));
    EXPECT_EQ(got, c.content) << c.sid;
  }
}

}  // namespace transcripts_testing
}  // namespace jiv::context_run
