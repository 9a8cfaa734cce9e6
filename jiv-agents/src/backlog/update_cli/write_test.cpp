/*
 * Runs updates against a real graph store and checks the refusal, the captured output and the
 * stored row together. The fixture seeds five nodes whose statuses differ, and its write helper
 * takes command-line words through parsing, PR derivation and write_update. Pacing hooks stand in
 * for the clock and let a rival write slip in at an exact moment, so the retry tests need no luck
 * with timing. The last test starts two real processes instead.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/update_cli/update_cli.h"
#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::update_cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using jiv::testing::EnvScope;

Json row_json(const std::string& text) { return Json::parse(text); }

// Goes through the store's own locked mutation, so it serves both to seed the fixture and to act
// as the rival writer inside a before_write hook. A failed ASSERT leaves only this helper, not the
// calling test.
void add_rows(graph_store::Rows fresh) {
  graph_store::apply_defaults(fresh, false);
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
  ASSERT_TRUE(out) << out.error().message();
}

// An execute row with a start and no end. One of these is enough to make a node read in_progress.
std::string open_do(const std::string& session) {
  return R"({"phase":"execute","harness":"claude","session_id":")" + session +
         R"(","started_at":"2099-01-01T00:00:00Z"})";
}

class WritePath : public ::testing::Test {
 protected:
  // The seeds fix the statuses the tests rely on: ab-0005 reads ready through its plan file,
  // ab-0003 and ab-0004 read in_progress through open execute rows and not through a claim, and
  // ab-0001 has neither and reads idea.
  void SetUp() override {
    jiv::testing::write_file(jiv::testing::tree() / "plans" / "ready.md", "---\nstatus: ready\n---\n");
    add_rows({row_json(R"({"id":"ab-0005","title":"Ready","plan_path":"ready.md","cwd":")" +
                       (jiv::testing::tree() / "plans").string() + R"("})"),
              row_json(R"({"id":"ab-0001","title":"One"})"), row_json(R"({"id":"ab-0002","title":"Two"})"),
              row_json(R"({"id":"ab-0003","title":"Held","sessions":[)" + open_do("s-1") + "]}"),
              row_json(R"({"id":"ab-0004","title":"Held twice","sessions":[)" + open_do("s-1") + "," + open_do("s-2") +
                       "]}")});
    graph = settings::graph_path();
  }
  Json row(const std::string& id) const {
    auto rows = graph_store::read_rows(graph);
    for (const Json& r : *rows)
      if (r.value("id", "") == id) return r;
    // A missing id gives a JSON null, on which ["title"] yields null, so the comparison fails with
    // a readable message and no exception.
    return nullptr;
  }
  struct Ran {
    Result<void, Refusal> result;
    std::string out, err;
  };
  // The default pacing has no hooks, so retries in most tests do not sleep. Both captures are
  // ended before returning, which gtest needs before the next call can start new ones.
  Ran write(const Args& args, const patch::Pacing& pacing = {},
            std::chrono::nanoseconds lock_wait = std::chrono::seconds(5)) {
    auto parsed = UpdateArgs::parse(args);
    EXPECT_TRUE(parsed);
    PassThrough in;
    in.details = parsed->details;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto derived = derive_pr_links(*parsed, std::nullopt, graph);
    if (derived) in.derived = *derived;
    // A refusal from the PR derivation becomes the result, and write_update is not run.
    auto r = derived ? write_update(graph, *parsed, in, pacing, lock_wait) : Result<void, Refusal>(Err(derived.error()));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(r), std::move(out), std::move(err)};
  }
  fs::path graph;
};

TEST_F(WritePath, WritesTheRowAndSaysSo) {
  // The blanks around the title are there on purpose: the stored value is expected trimmed.
  Ran r = write({"ab-0001", "--title", "  Renamed "});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.out, "Updated ab-0001\n");
  EXPECT_EQ(row("ab-0001")["title"], "Renamed");
  // A short reference resolves to the node; the node's own id is reported.
  Ran short_ref = write({"ab-0002", "--domain", "d"});
  ASSERT_TRUE(short_ref.result);
  Ran missing = write({"ab-9999", "--title", "x"});
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error(), (Refusal{"Error: graph node ab-9999 not found", 1}));
}

// The rival writes during the first rival_writes passes. One rival means pass 1 conflicts and pass
// 2 lands, with one sleep; two mean pass 3 lands after two sleeps; three use up all passes and the
// update is refused.
TEST_F(WritePath, ThreeAttemptsUnderARivalWriter) {
  struct Case {
    int rival_writes;
    bool lands;
  };
  // Runs on across the cases, so no rival id repeats: the first case adds rv-1, the second rv-2
  // and rv-3, the third rv-4 to rv-6.
  int n = 0;
  for (const Case& c : std::vector<Case>{{1, true}, {2, true}, {3, false}}) {
    std::vector<int> attempts;
    std::vector<std::chrono::milliseconds> sleeps;
    patch::Pacing pacing{[&](std::chrono::milliseconds d) { sleeps.push_back(d); },
                         [&](int attempt) {
                           attempts.push_back(attempt);
                           // The hook fires after the rows and version are read and before the
                           // locked write, so this insertion makes the version just read out of
                           // date.
                           if (attempt <= c.rival_writes)
                             add_rows({row_json(R"({"id":"rv-)" + std::to_string(++n) + R"(","title":"Rival"})")});
                         }};
    const std::string title = "Title " + std::to_string(c.rival_writes);
    Ran r = write({"ab-0001", "--title", title}, pacing);
    // Passes made, with one sleep fewer: 1 + 1 = 2, 2 + 1 = 3, and 3 for the refused case.
    const int expected = c.lands ? c.rival_writes + 1 : 3;
    EXPECT_EQ(attempts.size(), static_cast<std::size_t>(expected));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(expected - 1),
                                                             std::chrono::milliseconds(50)));
    if (c.lands) {
      ASSERT_TRUE(r.result) << r.result.error().message;
      EXPECT_EQ(row("ab-0001")["title"], title);
      // The rival's row must survive as well, which shows that the retry started from a fresh read
      // and did not write back its old rows.
      EXPECT_EQ(row("rv-" + std::to_string(n))["title"], "Rival");
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error(), (Refusal{"refused: ab-0001 graph changed under the write after 3 attempts", 2}));
      EXPECT_NE(row("ab-0001")["title"], title);
      EXPECT_EQ(r.out, "");
    }
  }
}

// The lock stays held for the whole test. Reading does not wait for it, so the hook still fires on
// each pass and only the write times out, after 20 ms.
TEST_F(WritePath, ThreeAttemptsWhileTheLockIsHeld) {
  auto held = graph_store::BoundedLock::acquire(graph, std::chrono::seconds(5));
  ASSERT_TRUE(held) << held.error().message();
  int attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  Ran r = write({"ab-0001", "--title", "Locked out"},
                patch::Pacing{[&](std::chrono::milliseconds d) { sleeps.push_back(d); }, [&](int) { ++attempts; }},
                std::chrono::milliseconds(20));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), (Refusal{"refused: ab-0001 the graph lock stayed busy across 3 attempts", 2}));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50), std::chrono::milliseconds(50)}));
  EXPECT_EQ(row("ab-0001")["title"], "One");
}

TEST_F(WritePath, AClearedClaimThatDidNotFreeTheNode) {
  struct Case {
    std::string id;
    std::string rows;
  };
  for (const Case& c : std::vector<Case>{{"ab-0003", "1 open do row"}, {"ab-0004", "2 open do rows"}}) {
    // Confirms the starting status first; otherwise a node that was never in_progress would make
    // the case meaningless.
    ASSERT_EQ(row(c.id)["status"], "in_progress") << row(c.id).dump();
    Ran r = write({c.id, "--locked-by", "null"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), (Refusal{"update: " + c.id + " still reads in_progress after clearing the claim (" + c.rows +
                                             "). The claim was not what held it. Use: jiv backlog requeue " + c.id,
                                         3}));
    // The write landed: the cleared lock fields stay.
    EXPECT_EQ(row(c.id)["locked_by"], nullptr);
    EXPECT_EQ(r.out, "");
  }
}

// Success covers more than the row: check_claim refuses with code 1 unless the claims store holds
// a live claim for worker-a.
TEST_F(WritePath, AStampedClaimIsReadBack) {
  Ran r = write({"ab-0001", "--locked-by", "worker-a"});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.out, "Updated ab-0001\n");
}

// The steps on ab-0005 build on each other. Adding a PR leaves it ready, which brings the warning;
// setting the primary number moves it to in_review, so the ownership line says it is no longer
// offered.
TEST_F(WritePath, ReadyWarningAndOwnershipLine) {
  Ran plain = write({"ab-0001", "--add-pr", "4", "--add-pr-url", "https://github.com/q/j/pull/4"});
  ASSERT_TRUE(plain.result) << plain.result.error().message;
  EXPECT_EQ(row("ab-0001")["status"], "idea");
  EXPECT_EQ(plain.err, "");
  Ran added = write({"ab-0005", "--add-pr", "5", "--add-pr-url", "https://github.com/q/j/pull/5"});
  ASSERT_TRUE(added.result) << added.result.error().message;
  ASSERT_EQ(row("ab-0005").value("status", ""), "ready");
  EXPECT_EQ(added.err, "warning: ab-0005 is still offered by ready; bind ownership and the primary PR with "
                       "--locked-by <worker> --pr-number 5\n");
  // The harness variables carry no value from here on. The owner prints as unknown because that is
  // the fallback when the row has no locked_by.
  EnvScope none({{"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt},
                 {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"CODEX_THREAD_ID", std::nullopt}});
  Ran numbered = write({"ab-0005", "--pr-number", "42", "--repo", "q/j"});
  ASSERT_TRUE(numbered.result) << numbered.result.error().message;
  EXPECT_EQ(numbered.out, "ownership: node=ab-0005 owner=unknown pr=42 status=in_review; not offered by ready\n"
                          "Updated ab-0005\n");
  // A cleared number prints no ownership line.
  Ran cleared = write({"ab-0005", "--pr-number", "null", "--pr-url", "null"});
  ASSERT_TRUE(cleared.result) << cleared.result.error().message;
  EXPECT_EQ(cleared.out, "Updated ab-0005\n");
}

// The stamp is expected to carry the session named in the environment. Going from no number to 42
// adds one ship row; going from 42 to 43 changes the number but adds none.
TEST_F(WritePath, TheShippingStampOnANewlyNumberedNode) {
  EnvScope me({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "sess-ship"},
               {"CLAUDE_CODE_SESSION_ID", "sess-ship"}});
  Ran r = write({"ab-0001", "--pr-number", "42", "--repo", "q/j"});
  ASSERT_TRUE(r.result) << r.result.error().message;
  const Json sessions = row("ab-0001").value("sessions", Json::array());
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["phase"], "ship");
  EXPECT_EQ(sessions[0]["session_id"], "sess-ship");
  // A node that already had a number is not stamped again.
  Ran again = write({"ab-0001", "--pr-number", "43", "--repo", "q/j"});
  ASSERT_TRUE(again.result);
  EXPECT_EQ(row("ab-0001").value("sessions", Json::array()).size(), 1u);
}

// Each process writes the full set of rows but changes a different field. Without the version
// check, the later writer would put back the other's old value; with it, the loser rereads and
// both fields remain.
TEST_F(WritePath, TwoUpdatesOfOneNodeStartedTogetherBothLand) {
  const std::string agents = jiv::testing::bin("jiv-agents").string();
  auto launch = [&](const std::string& flags) {
    // Both strings are captured by value because the thread outlives this call, and flags refers
    // to a temporary made from the literal.
    return std::thread([agents, flags] {
      const std::string cmd = "'" + agents + "' backlog update ab-0001 " + flags + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    });
  };
  std::thread a = launch("--title Together");
  std::thread b = launch("--domain infra");
  a.join();
  b.join();
  EXPECT_EQ(row("ab-0001")["title"], "Together");
  EXPECT_EQ(row("ab-0001")["domain"], "infra");
}

}  // namespace
}  // namespace jiv::backlog::update_cli
