#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "resume/wake/terminal_stop.h"

namespace jiv {
namespace {

namespace t = jiv::testing;

// The jiv stand-in answers `do pr info` for the checkout's branch.
struct FrontEnd {
  t::EnvScope env{{{"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"FAKE_JIV_EXIT", std::nullopt}}};
  void pr(const std::string& answer) const { t::write_file(t::tree() / "fake" / "answers" / "pr-info", answer); }
  std::size_t calls() const {
    std::string log = t::read_file(t::tree() / "fake" / "calls.jsonl");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

graph_store::Json node(const std::string& id, const char* extra = "") {
  return graph_store::Json::parse(R"({"id":")" + id + R"(","title":"t")" + extra + "}");
}

TEST(OpenPrLabel, the_nodes_recorded_pr_decides_unless_it_has_none) {
  FrontEnd fe;
  graph_test::seed({node("merged", R"(,"pr_number":42,"merge_status":"merged")"),
                    node("pending", R"(,"pr_number":42,"merge_status":"pending")"),
                    node("no-status", R"(,"pr_number":43)"), node("no-pr")});
  const auto home = paths::AgentsHome::from_env();
  const auto cwd = t::tree();
  EXPECT_EQ(terminal_stop::open_pr_label(home, "merged", cwd), std::nullopt);
  EXPECT_EQ(terminal_stop::open_pr_label(home, " pending ", cwd), "PR 42 open");
  EXPECT_EQ(terminal_stop::open_pr_label(home, "no-status", cwd), "PR 43 open");
  EXPECT_EQ(fe.calls(), 0u) << "a node's own record needs no front-end read";

  // No usable number on the row, or no such row: the branch's PR is asked for.
  fe.pr(R"({"state":"OPEN","number":7})");
  EXPECT_EQ(terminal_stop::open_pr_label(home, "no-pr", cwd), "PR 7 open");
  EXPECT_EQ(terminal_stop::open_pr_label(home, "missing", cwd), "PR 7 open");
  EXPECT_EQ(terminal_stop::open_pr_label(home, std::nullopt, cwd), "PR 7 open");
  EXPECT_EQ(fe.calls(), 3u);
}

TEST(OpenPrLabel, the_branchs_pr_state_is_read_and_an_unreadable_one_counts_as_open) {
  FrontEnd fe;
  const auto home = paths::AgentsHome::from_env();
  const auto cwd = t::tree();
  const std::optional<std::string> unread = "pr state unread; treating as open";
  EXPECT_EQ(terminal_stop::open_pr_label(home, std::nullopt, cwd), unread) << "no PR answer at all";
  struct Case {
    const char* answer;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {R"({"state":"MERGED","number":7})", std::nullopt},
      {R"({"state":"CLOSED"})", std::nullopt},
      {R"({"state":"OPEN","number":0})", "PR 0 open"},
      {R"({"state":"OPEN","number":-3})", unread},
      {R"({"state":"OPEN"})", unread},
      {R"({"number":7})", unread},
      {R"({"state":1,"number":7})", unread},
      {"[]", unread},
  };
  for (const auto& c : cases) {
    fe.pr(c.answer);
    EXPECT_EQ(terminal_stop::open_pr_label(home, std::nullopt, cwd), c.label) << c.answer;
  }
}

}  // namespace
}  // namespace jiv
