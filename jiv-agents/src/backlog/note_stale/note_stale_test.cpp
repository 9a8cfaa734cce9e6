/*
 * Checks how notes are judged stale against a plan, from the timestamp of one record up to the
 * printed command. The tests put nodes in the graph store through seed, write plan files under the
 * test tree, and compare the report and the exit code with fixed values. One plan is committed
 * with a set date so that commit time can be told from file modification time. Later cases in a
 * test reuse the rows and files set up at its start, so their order matters.
 */
#include "backlog/note_stale/note_stale.h"

#include <cstdlib>
#include <tuple>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::note_stale {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Appends the given rows to the test graph after apply_defaults has run on them, keeping the rows
// already there. The ASSERT ends only this helper, not the test that called it.
void seed(std::vector<Json> rows) {
  graph_store::apply_defaults(rows, false);
  graph_store::MutationStep step = [&](graph_store::Rows& all) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    all.insert(all.end(), rows.begin(), rows.end());
    return graph_store::StepAnswer::write;
  };
  ASSERT_TRUE(graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step));
}

// The first case turns 10:00 at +02:00 into 08:00 UTC. A numeric `ts` is passed over because it is
// not text, while a textual one settles the answer even when it cannot be parsed.
TEST(NoteTime, FirstTextKeyDecides) {
  struct Case {
    Json record;
    std::optional<std::string> time;
  } cases[] = {
      {{{"ts", "2024-05-01T10:00:00+02:00"}}, "2024-05-01T08:00:00+00:00"},
      {{{"created_at", "2024-05-01T10:00:00.250"}}, "2024-05-01T10:00:00.250+00:00"},
      // A `ts` that does not parse is not passed over for `updated_at`.
      {{{"ts", "soon"}, {"updated_at", "2024-05-01T10:00:00Z"}}, std::nullopt},
      {{{"ts", 5}, {"updated_at", "2024-05-01T10:00:00Z"}}, "2024-05-01T10:00:00+00:00"},
      {{{"ts", "2024-05-01"}}, std::nullopt},
      {"a plain string", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(note_time(c.record), c.time) << c.record;
}

TEST(StaleReport, CommitTimeMtimeAndTheUnknownForms) {
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo / "plans");
  testing::write_file(repo / "plans" / "p.md", "plan\n");
  // Identity and signing are set on the command line, so the commit does not depend on the git
  // configuration of the machine running the test.
  const std::string g = "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false -C '" + repo.string() + "' ";
  // The committer date is fixed because the expected `plan_written_at` is exactly that instant.
  ASSERT_EQ(std::system((g + "init -q && " + g + "add -A && GIT_COMMITTER_DATE=2024-03-01T00:00:00Z " + g +
                         "commit -qm plan")
                            .c_str()),
            0);
  seed({Json{{"id", "ab-1234"},
             {"title", "t"},
             {"current_state", Json{{"body", "b"}, {"updated_at", "2024-03-01T00:00:00Z"}}},
             {"progress_notes", Json::array({Json{{"ts", "2024-04-01T00:00:00Z"}, {"text", "n"}},
                                             Json{{"ts", "2024-02-01T00:00:00Z"}, {"text", "old"}}})}}});
  const fs::path graph = settings::graph_path();
  // The reference is upper case on purpose: the report must name the node by its stored id,
  // `ab-1234`.
  auto r = stale_report(graph, "AB-1234", repo / "plans" / "p.md");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["node"], "ab-1234");
  EXPECT_EQ((*r)["basis"], "commit");
  EXPECT_EQ((*r)["plan_written_at"], "2024-03-01T00:00:00+00:00");
  // The state stamped at the very instant of the plan is not newer.
  EXPECT_EQ((*r)["stale"], true);
  // Of the three stamps only April is later than the plan's 1 March; the state equals it and the
  // February note is older.
  EXPECT_EQ((*r)["newer_notes"], 1);
  EXPECT_EQ((*r)["newest_note_at"], "2024-04-01T00:00:00+00:00");

  // This plan lies outside the repo directory and was written just now, so its modification time
  // is later than both notes from 2024.
  testing::write_file(testing::tree() / "loose.md", "x\n");
  auto loose = stale_report(graph, "ab-1234", testing::tree() / "loose.md");
  ASSERT_TRUE(loose);
  EXPECT_EQ((*loose)["basis"], "mtime");
  EXPECT_EQ((*loose)["stale"], false);

  auto unknown = stale_report(graph, "ab-9999", repo / "plans" / "p.md");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (Json{{"node", "ab-9999"}, {"plan", (repo / "plans" / "p.md").string()}, {"stale", nullptr},
                            {"reason", "node not found in graph"}}));
  const fs::path was = fs::current_path();
  fs::current_path(repo / "plans");
  auto bare = stale_report(graph, "ab-1234", "p.md");
  // The working directory belongs to the whole process, so it is restored before the ASSERT, which
  // could leave the test early.
  fs::current_path(was);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["reason"], "plan written-at unreadable");
  EXPECT_EQ(stale_report(graph, "ab-1234", repo / "nope.md").error(), "plan not found: " + (repo / "nope.md").string());
}

TEST(RunStale, LinesRefusalsAndTheExternalTracker) {
  // The note is dated 2090 so that it stays newer than a plan file written while the test runs.
  seed({Json{{"id", "ab-1234"}, {"title", "t"},
             {"progress_notes", Json::array({Json{{"ts", "2090-01-01T00:00:00Z"}, {"text", "future"}}})}},
        Json{{"id", "ab-5678"}, {"title", "quiet"}}});
  testing::write_file(testing::tree() / "loose.md", "x\n");
  const fs::path graph = settings::graph_path();
  const fs::path plan = testing::tree() / "loose.md";
  // Runs the command with both streams captured and returns exit code, output and error text. The
  // flush comes before the captured text is collected, so buffered output is not lost from it.
  auto ran = [&](std::optional<std::string> node, std::optional<fs::path> p, bool json) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run_stale(graph, node, p, json);
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return std::tuple(code, out, err);
  };
  struct Case {
    std::optional<std::string> node;
    std::optional<fs::path> plan;
    int code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {"ab-1234", plan, 0, "stale: plan predates 1 note(s) on ab-1234 (newest 2090-01-01T00:00:00+00:00, basis mtime)\n", ""},
           {"ab-5678", plan, 0, "fresh: no note newer than the plan (basis mtime)\n", ""},
           {"ab-0000", plan, 0, "unknown: node not found in graph\n", ""},
           {std::nullopt, plan, 2, "", "jiv-agents backlog-notes stale: needs <node> and --plan <path>\n"},
           {"ab-1234", std::nullopt, 2, "", "jiv-agents backlog-notes stale: needs <node> and --plan <path>\n"},
           {"ab-1234", testing::tree() / "gone.md", 2, "",
            "jiv-agents backlog-notes stale: plan not found: " + (testing::tree() / "gone.md").string() + "\n"},
       }) {
    auto [code, out, err] = ran(c.node, c.plan, false);
    EXPECT_EQ(code, c.code) << c.node.value_or("-");
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  auto [code, out, err] = ran("ab-5678", plan, true);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(out.starts_with(R"({"node":"ab-5678","plan":")")) << out;
  // The variable is set only now, so the cases above run without it; the same node and plan that
  // gave 0 must then give 2.
  testing::EnvScope tracker("JIV_TRACKER_BACKEND", "linear");
  auto [xcode, xout, xerr] = ran("ab-5678", plan, false);
  EXPECT_EQ(xcode, 2);
  EXPECT_EQ(xerr,
            "jiv-agents backlog-notes stale: the graph store is not the authoritative backend under the selected "
            "external tracker\n");
}

}  // namespace
}  // namespace jiv::backlog::note_stale
