// `backlog rank` end to end through the built program: its help and usage
// errors, the operator-only rule, the receipts with their dispatch note, and a
// refusal that writes nothing.
#include <gtest/gtest.h>

#include "backlog_support.h"
#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace backlog_support;
using json_text::Json;

// Runs the built program for each test in a work directory of its own under the test tree, with an
// environment that shows no agent session unless the test adds one. Results are judged by exit
// code, exact output and, where a write matters, the row read back with `stored`.
struct Rank : ::testing::Test {
  fs::path work = tree() / "work";
  void SetUp() override { fs::create_directories(work); }

  // Builds the environment in two layers: the session variables are blanked first, then `extra` is
  // laid on top. A test can so bring back just the one variable it is about.
  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    // One of these can be enough to make the verb refuse, as `JIV_HARNESS_SESSION_ID` and
    // `JIV_HARNESS_NAME` show below. Without the blanking, running the tests from inside an agent
    // session would change their outcome.
    for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
                          "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_HARNESS_NAME",
                          "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE", "JIV_AGENT_HARNESS",
                          "JIV_AGENT_SESSION", "CLAUDECODE_SESSION_ID"})
      o.env[v] = std::nullopt;
    o.cwd = work;
    // Must stay after the blanking loop, or a variable passed by a test would be wiped again.
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  ProcResult rank(std::vector<std::string> args, const RunOptions& o) const {
    // `args` is taken by value, so the program and verb go in front of this call's own copy.
    args.insert(args.begin(), {bin("jiv-agents").string(), "backlog", "rank"});
    return run(args, o);
  }
  ProcResult rank(std::vector<std::string> args) const { return rank(std::move(args), opts()); }
};

// Compared with the whole of standard error, so the text and its final newline have to match
// exactly.
constexpr const char* kUsage =
    "jiv backlog rank: usage: jiv backlog rank <task-id> [--top | --bottom | --before <id> | --after <id> | --clear] "
    "[--within-epic] [--operator] (--help for detail)\n";

TEST_F(Rank, HelpUsageAndArgumentRefusals) {
  // `-h` wins even after an unknown option, which by itself would end in exit code 2.
  auto help = rank({"ab-00000001", "--bogus", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  // `rfind` with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(help.out.rfind("Curate a node's position within its (column, project) board lane.\n\nUsage: jiv backlog "
                           "rank [OPTIONS] <TASK_ID>\n",
                           0),
            0u);
  EXPECT_NE(help.out.find("  <TASK_ID>  Feature ID (ab-XXXXXXXX) to rank\n"), std::string::npos);
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Words that do not form a valid command line give exit code 2 and the usage line. Words that
  // do, but carry a malformed id, the wrong number of position flags or an unknown node, give 1
  // and an error of their own.
  const std::vector<Case> cases = {
      {{}, 2, kUsage},
      {{"ab-00000001", "--wat"}, 2, kUsage},
      {{"ab-00000001", "--before"}, 2, kUsage},
      {{"ab-00000001", "ab-00000002"}, 2, kUsage},
      {{"--top"}, 2, kUsage},
      {{"xyz", "--top"}, 1, "Error: task_id must be a <prefix>-<4..8 hex> node id, got 'xyz'\n"},
      {{"ab-00000001"}, 1, "Error: pass exactly one of --top / --bottom / --before <id> / --after <id> / --clear\n"},
      {{"ab-00000001", "--top", "--clear"}, 1,
       "Error: pass exactly one of --top / --bottom / --before <id> / --after <id> / --clear\n"},
      {{"ab-00000001", "--after", "zz"}, 1, "Error: anchor must be a <prefix>-<4..8 hex> node id, got 'zz'\n"},
      {{"ab-00000009", "--top"}, 1, "Error: feature ab-00000009 not found\n"},
  };
  for (const auto& c : cases) {
    auto r = rank(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Rank, AnAgentSessionIsRefusedUnlessItSaysOperator) {
  seed({Json{{"id", "ab-00000001"}, {"title", "One"}}});
  // A session id alone marks the caller as an agent; the message then has no harness name to show,
  // unlike the `codex` case below.
  auto refused = rank({"ab-00000001", "--top"}, opts({{"JIV_HARNESS_SESSION_ID", "sess-1"}}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Error: rank is operator-only; this agent session may not write it.\nEvery --top writes min(rank) - 1, so "
            "agent pins form a stack in which the last writer wins and importance is never computed.\nVote instead:\n"
            "  jiv backlog encounter ab-00000001 --evidence \"what it cost you\"\n  jiv backlog update ab-00000001 "
            "--priority p1|p2|p3\nThe graph records no writer for a rank, so nothing downstream could tell yours from "
            "the operator's. The escape hatch in --help is theirs.\n");
  // An absent rank and a null one both count as unranked, so either proves that the refusal wrote
  // nothing.
  EXPECT_FALSE(stored("ab-00000001").contains("rank") && !stored("ab-00000001")["rank"].is_null());
  auto named = rank({"ab-00000001", "--top"}, opts({{"JIV_HARNESS_NAME", "codex"}}));
  EXPECT_EQ(named.err.rfind("Error: rank is operator-only; this codex session may not write it.\n", 0), 0u) << named.err;
  // Same session as the first refusal, so `--operator` alone makes the difference. No node here
  // has a rank yet, and the first `--top` gives 0.
  auto op = rank({"ab-00000001", "--top", "--operator"}, opts({{"JIV_HARNESS_SESSION_ID", "sess-1"}}));
  EXPECT_EQ(op.exit_code, 0) << op.err;
  EXPECT_EQ(stored("ab-00000001")["rank"], 0.0);
}

TEST_F(Rank, ReceiptsAndTheDispatchNote) {
  // The first two nodes share the lane Next/core, while the third sits in Next/other and serves as
  // the foreign anchor.
  seed({Json{{"id", "ab-00000001"}, {"title", "One"}, {"project", "core"}, {"rank", 2}, {"parent", "ab-000000ee"}},
        Json{{"id", "ab-00000002"}, {"title", "Two"}, {"project", "core"}, {"rank", 4}},
        Json{{"id", "ab-00000003"}, {"title", "Three"}, {"project", "other"}, {"rank", 1}}});
  // The anchor has rank 4 and no other node of its lane follows it, so the moved node goes from 2
  // to 4 + 1 = 5.
  auto before = rank({"ab-00000001", "--after", "ab-00000002"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out.rfind("Ranked ab-00000001 --after ab-00000002 of lane Next/core (rank=5.0); orders it within "
                             "that board lane only; ",
                             0),
            0u)
      << before.out;
  // No drain is configured here, so no dispatcher takes the node, and the note says how to change that.
  EXPECT_NE(before.out.find("no live dispatcher will take it ("), std::string::npos) << before.out;
  EXPECT_EQ(stored("ab-00000001")["rank"], 5.0);
  auto cross = rank({"ab-00000001", "--before", "ab-00000003"});
  EXPECT_EQ(cross.exit_code, 1);
  EXPECT_EQ(cross.err,
            "Error: cross-lane rank rejected: ab-00000001 is in Next/core but anchor ab-00000003 is in Next/other. Rank "
            "is scoped per (column, project) lane.\n");
  // Still the 5 from the earlier move: the rejected call left the row alone.
  EXPECT_EQ(stored("ab-00000001")["rank"], 5.0);
  auto cleared = rank({"ab-00000001", "--clear"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Cleared rank on ab-00000001 (rejoined the unranked flow in Next/core)\n");
  // Cleared means null, not 0, because 0 is a real rank that `--top` can write.
  EXPECT_TRUE(stored("ab-00000001")["rank"].is_null());
}

}  // namespace
}  // namespace jiv::testing
