/*
 * Checks where opening a node leads: to its pull request, to its detail on the backlog board, or
 * only to a notice. Each test builds a View whose layout carries a chosen backlog queue, sets or
 * leaves the experimental preference, and calls open or open_detail. Tasks and posted notices are
 * captured in Links, so a test decides when the opener command runs and can inspect the view
 * before that.
 */
#include "mux/backlog_board/node_link.h"

#include <gtest/gtest.h>

#include "mux/backlog_board/testing/board_fixture.h"

namespace jiv::client::node_link {
namespace {

using backlog_board::testing::test_prefs;
using backlog_board::testing::test_view;

// The callbacks capture this, so a Links must stay in place while a callback made from it can
// still run. Tasks are only stored; a test runs one by calling it.
struct Links {
  std::vector<std::string> notices;
  std::vector<std::function<void()>> tasks;
  PostNotice post() {
    return [this](std::string t) { notices.push_back(std::move(t)); };
  }
  Spawn spawn() {
    return [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
  }
};

View view_with_queue(std::vector<proto::BacklogCard> cards) {
  View v = test_view();
  LayoutView l;
  l.backlog = std::move(cards);
  v.set_layout(std::move(l));
  return v;
}

proto::BacklogCard queued(std::string id, std::optional<std::string> plan, std::optional<std::string> pr) {
  proto::BacklogCard c;
  c.id = std::move(id);
  c.plan_path = std::move(plan);
  c.link = std::move(pr);
  return c;
}

TEST(NodeLinkOpen, APlanWithoutAVaultLinkFallsToThePullRequest) {
  const auto bin = jiv::testing::tree() / "bin";
  const auto log = jiv::testing::tree() / "opened.log";
  // The stub logs its argument and then exits 1, so one run shows both which URL was passed and
  // how a failing opener is reported.
  jiv::testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + log.string() + "\"\nexit 1\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The stub's directory leads PATH, so it is found ahead of an installed xdg-open.
  jiv::testing::EnvScope env("PATH", bin.string() + ":/usr/bin:/bin");
  Links l;
  View v = view_with_queue({queued("n-1", "plans/n-1.md", "https://github.com/o/r/pull/7")});
  v.experimental_backlog_view = true;
  open(v, "n-1", l.post(), l.spawn());
  ASSERT_EQ(l.tasks.size(), 1u);
  EXPECT_FALSE(v.board) << "no detail: the pull request opens";
  l.tasks[0]();
  EXPECT_EQ(jiv::testing::read_file(log), "https://github.com/o/r/pull/7\n");
  EXPECT_EQ(l.notices, std::vector<std::string>{"open failed: open exited 1"});
}

TEST(NodeLinkOpen, ANodeNotQueuedOrWithoutLinksOpensItsDetail) {
  // An empty queue and a queued card with neither plan nor link must end the same way.
  for (const auto& cards : {std::vector<proto::BacklogCard>{}, std::vector{queued("n-1", std::nullopt, std::nullopt)}}) {
    Links l;
    View v = view_with_queue(cards);
    v.experimental_backlog_view = true;
    open(v, "n-1", l.post(), l.spawn());
    EXPECT_TRUE(l.tasks.empty());
    ASSERT_TRUE(v.board) << "the board opens fresh";
    ASSERT_TRUE(v.board->detail);
    EXPECT_EQ(v.board->detail->node, "n-1");
    EXPECT_EQ(v.sideline_view, SidelineView::Backlog);
    EXPECT_EQ(view_store::sideline_view(view_store::read_raw(test_prefs())), SidelineView::Backlog);
  }
}

TEST(NodeLinkOpen, WithThePreferenceOffOnlyANotice) {
  Links l;
  View v = view_with_queue({});
  open(v, "n-9", l.post(), l.spawn());
  EXPECT_EQ(v.notice(), "node n-9: the backlog view is off (sideline menu)");
  EXPECT_FALSE(v.board);
  EXPECT_EQ(v.sideline_view, SidelineView::Agents);
}

TEST(NodeLinkOpen, ASecondNodeReplacesTheDetailWithAnEmptyBackStack) {
  View v = view_with_queue({});
  v.experimental_backlog_view = true;
  open_detail(v, "n-1");
  // Non-default values, so the checks below can tell a replaced detail from a kept one.
  v.board->detail->back = {"x"};
  v.board->detail->sel = 3;
  const uint64_t generation = v.board->generation;
  open_detail(v, "n-2");
  EXPECT_EQ(v.board->generation, generation) << "the open board is kept";
  EXPECT_EQ(v.board->detail->node, "n-2");
  EXPECT_TRUE(v.board->detail->back.empty());
  EXPECT_EQ(v.board->detail->sel, 0u);
}

}  // namespace
}  // namespace jiv::client::node_link
