/*
 * Writes small transcripts into the test's tree and checks the facts read back from them. The
 * first two tests call read_facts on a known path; the last goes through find_many, which has to
 * locate the files from session ids under both harness roots.
 */
#include "history/agents_history/discovery.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_history {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Builds one Claude assistant line. Without a stamp the timestamp key is left out altogether.
std::string turn(const char* model, const char* stamp = nullptr) {
  std::string line = std::string(R"({"type":"assistant","message":{"model":")") + model + "\"}";
  if (stamp) line += std::string(R"(,"timestamp":")") + stamp + "\"";
  return line + "}\n";
}

TEST(HistoryDiscovery, RunsModesAndTheFirstName) {
  const fs::path p = tree() / "t.jsonl";
  // One file mixes the cases: a first turn without a stamp, a synthetic turn inside a run, an
  // empty name before two real ones, a line that is not JSON, a type that is not a string, and
  // repeated modes, one with trailing blanks.
  write_file(p, turn("A") + turn("A", "t1") + turn("<synthetic>", "t2") + turn("A", "  ") + turn("A", "t3") +
                    turn("B", "t4") + "{\"type\":\"agent-name\",\"agentName\":\"\"}\n" +
                    "{\"type\":\"agent-name\",\"agentName\":\"ada\"}\n{\"type\":\"agent-name\",\"agentName\":\"bob\"}\n" +
                    turn("A", "t5") + "not json\n{\"type\":7}\n" +
                    "{\"type\":\"permission-mode\",\"permissionMode\":\"plan\"}\n"
                    "{\"type\":\"permission-mode\",\"permissionMode\":\"plan\"}  \n"
                    "{\"type\":\"permission-mode\",\"permissionMode\":\"plan\"}\n"
                    "{\"type\":\"turn_context\",\"payload\":{\"model\":\"<synthetic>\"},\"timestamp\":\"t6\"}\n");
  const auto f = read_facts(p);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->runs.size(), 4u);
  // Four turns on A: the synthetic one at t2 neither counts nor splits the run. The first stamp
  // stays empty because the opening turn had none, even though the next turn has t1.
  EXPECT_EQ(f->runs[0], (ModelRun{"A", std::nullopt, "t3", 4}));
  EXPECT_EQ(f->runs[1], (ModelRun{"B", "t4", "t4", 1}));
  // A comes back after B as a run of its own instead of being added to the first.
  EXPECT_EQ(f->runs[2], (ModelRun{"A", "t5", "t5", 1}));
  EXPECT_EQ(f->runs[3], (ModelRun{"<synthetic>", "t6", "t6", 1})) << "a Codex turn is never synthetic";
  EXPECT_EQ(f->agent_name, "ada");
  EXPECT_EQ(f->permission_modes, (std::vector<std::string>{"plan", "plan", "plan"}));
  EXPECT_EQ(f->path, p);
}

TEST(HistoryDiscovery, ALineThatIsNotUtf8DropsEveryFact) {
  const fs::path p = tree() / "bad.jsonl";
  // The bad line sits between two good turns, so the facts gathered before it must be dropped as
  // well.
  write_file(p, turn("A", "t1") + "{\"type\":\"x\",\"v\":\"\xff\"}\n" + turn("B"));
  EXPECT_FALSE(read_facts(p));
  EXPECT_FALSE(read_facts(tree() / "missing.jsonl"));
}

TEST(HistoryDiscovery, SessionsAreFoundUnderClaudeAndCodexRoots) {
  const fs::path claude = tree() / "claude", codex = tree() / "codex";
  // Both roots must be set before find_many runs, so that it searches the tree and not the user's
  // own directories.
  jiv::testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", claude.string()}, {"CODEX_HOME", codex.string()}});
  const std::string cid = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::string xid = "0a1b2c3d-0000-4000-8000-00000000000b";
  // The Claude file is named by the id alone, while the Codex file lies under dated directories
  // with the id at the end of its name.
  write_file(claude / "-home-p" / (cid + ".jsonl"), turn("opus", "t1"));
  write_file(codex / "sessions" / "2026" / "01" / "02" / ("rollout-2026-01-02T00-00-00-" + xid + ".jsonl"),
             "{\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt\"}}\n");
  // The last two ids have no file, and one of them is not even shaped like the others. They are
  // left out of the map without an error.
  const auto got = find_many({cid, xid, "ses_zz9", "0a1b2c3d-0000-4000-8000-00000000000c"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(cid).runs.front().model, "opus");
  EXPECT_EQ(got.at(xid).runs.front().model, "gpt");
}

}  // namespace
}  // namespace jiv::agents_history
