#include "backlog/note_stale/note_stale.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::note_stale {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

void seed(std::vector<Json> rows) {
  graph_store::apply_defaults(rows, false);
  graph_store::MutationStep step = [&](graph_store::Rows& all) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    all.insert(all.end(), rows.begin(), rows.end());
    return graph_store::StepAnswer::write;
  };
  ASSERT_TRUE(graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step));
}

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
  const std::string g = "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false -C '" + repo.string() + "' ";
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
  auto r = stale_report(graph, "AB-1234", repo / "plans" / "p.md");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["node"], "ab-1234");
  EXPECT_EQ((*r)["basis"], "commit");
  EXPECT_EQ((*r)["plan_written_at"], "2024-03-01T00:00:00+00:00");
  // The state stamped at the very instant of the plan is not newer.
  EXPECT_EQ((*r)["stale"], true);
  EXPECT_EQ((*r)["newer_notes"], 1);
  EXPECT_EQ((*r)["newest_note_at"], "2024-04-01T00:00:00+00:00");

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
  fs::current_path(was);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["reason"], "plan written-at unreadable");
  EXPECT_EQ(stale_report(graph, "ab-1234", repo / "nope.md").error(), "plan not found: " + (repo / "nope.md").string());
}

}  // namespace
}  // namespace jiv::backlog::note_stale
