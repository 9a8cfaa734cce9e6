/*
 * Checks the workspace model on its own: tabs held in squads, squads held in a session, and the
 * path rules that decide which workspace owns a directory. Most tests build the state in memory
 * and compare results and error texts exactly. The worktree test is the exception: it runs git on
 * a real repository, because finding the main checkout depends on what git has on disk.
 */
#include "mux/server/workspace.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::mux_server::squad {
namespace {

namespace fs = std::filesystem;
using proto::TabSel;

// Builds a tab with the first pane focused, so `panes` must not be empty. One pane becomes a bare
// leaf; more become a horizontal branch of equal weights.
tree::Tab tab(uint64_t id, std::optional<std::string> name, std::vector<uint64_t> panes) {
  tree::Tab t;
  t.id = id;
  t.name = std::move(name);
  std::vector<tree::Child> kids;
  for (auto p : panes) kids.push_back({1.0f, tree::Node::leaf(p)});
  t.root = panes.size() == 1 ? tree::Node::leaf(panes[0]) : tree::Node::branch(tree::Axis::Horizontal, kids);
  t.focus = panes.front();
  return t;
}

TEST(Workspace, TabSelectorsResolveOrSayWhy) {
  Squad s;
  s.tabs = {tab(7, "api", {1}), tab(8, "web", {2}), tab(9, "web", {3})};
  // The index lies past the three tabs on purpose: the active selector must then settle on the
  // last one, index 2.
  s.active_tab = 5;
  struct Case {
    TabSel sel;
    std::variant<size_t, std::string> want;
  };
  // Ordinals count from 1 while results are indexes from 0, so ordinal 1 gives 0. Two tabs named
  // `web` make that name ambiguous, and `Api` does not match `api` because case counts.
  const std::vector<Case> cases = {
      {{TabSel::Kind::Active, 0, ""}, size_t{2}},
      {{TabSel::Kind::Index, 0, ""}, std::string("tab ordinal starts at 1")},
      {{TabSel::Kind::Index, 1, ""}, size_t{0}},
      {{TabSel::Kind::Index, 4, ""}, std::string("no tab at ordinal 4")},
      {{TabSel::Kind::Id, 8, ""}, size_t{1}},
      {{TabSel::Kind::Id, 1, ""}, std::string("no tab with id 1")},
      {{TabSel::Kind::Name, 0, "api"}, size_t{0}},
      {{TabSel::Kind::Name, 0, "web"}, std::string("ambiguous tab name: web")},
      {{TabSel::Kind::Name, 0, "Api"}, std::string("no tab named Api")},
      {{TabSel::Kind::New, 0, ""}, std::string("cannot select the 'new' tab of an existing set")},
  };
  for (const auto& c : cases) {
    auto r = s.resolve_tab(c.sel);
    if (std::holds_alternative<size_t>(c.want)) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, std::get<size_t>(c.want));
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(Workspace, AnOriginOwnsItselfAndWhatLiesBelowItOnly) {
  Squad s;
  // `/u/app/sub/y` lies under two origins and the longer one wins, giving 10 and not 6. `/u/apple`
  // shares the letters of `/u/app` but no slash follows them. The origin `/a/` keeps its trailing
  // slash, so `/a//b` is below it and `/a/b` is not.
  s.origins = {"/u/app", "/u/app/sub", "/a/"};
  struct Case {
    std::string path;
    std::optional<size_t> len;
  };
  const std::vector<Case> cases = {
      {"/u/app", 6},   {"/u/app/x", 6}, {"/u/app/sub/y", 10}, {"/u/apple", std::nullopt},
      {"/a/", 3},      {"/a//b", 3},    {"/a/b", std::nullopt}, {"/u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.owning_origin_len(c.path), c.len) << c.path;
}

TEST(Workspace, TabLabelsAreNamesOrOrdinals) {
  Squad s;
  s.tabs = {tab(4, std::nullopt, {1}), tab(5, "logs", {2})};
  // A tab without a name shows a middle dot and its position from 1, and an index past the end
  // gives a dash instead of failing.
  EXPECT_EQ(s.tab_label(0), "\u00b71");
  EXPECT_EQ(s.tab_label(1), "logs");
  EXPECT_EQ(s.tab_label(2), "-");
}

TEST(Workspace, RetiredTabsAreLabelledByTheirIdsAndNames) {
  Session s;
  s.add_squad(1, {"/a"}, std::nullopt, tab(4, std::nullopt, {1}));
  s.squad(1)->tabs.push_back(tab(9, "logs", {2}));
  s.add_squad(2, {"/b"}, "api", tab(12, std::nullopt, {3}));
  s.squad(2)->tabs.push_back(tab(13, "web", {4}));
  // Retired tabs are labelled by id, not by position, and the workspace name goes in front when
  // there is one: tab 12 of `api` becomes `api/tab 12`.
  EXPECT_EQ(retired_tab_labels(s), (std::vector<RetiredTab>{
                                       {1, 4, "tab 4"}, {1, 9, "logs"}, {2, 12, "api/tab 12"}, {2, 13, "api/web"}}));
}

TEST(Workspace, TheTabListingGivesEachTabsLeavesAndMarksOnlyTheActiveOne) {
  Squad s;
  s.tabs = {tab(4, std::nullopt, {1}), tab(9, "logs", {7, 2, 5}), tab(11, std::nullopt, {3})};
  s.active_tab = 1;
  // Leaves come in layout order, 7, 2, 5, and are not sorted.
  EXPECT_EQ(tab_ls(s), (std::vector<TabInfo>{{4, std::nullopt, false, {1}},
                                             {9, "logs", true, {7, 2, 5}},
                                             {11, std::nullopt, false, {3}}}));
  // An active index past the tabs marks the last one: exactly one tab is active.
  s.active_tab = 5;
  const auto past = tab_ls(s);
  EXPECT_EQ(std::count_if(past.begin(), past.end(), [](const TabInfo& t) { return t.active; }), 1);
  EXPECT_TRUE(past.back().active);
  s.tabs.resize(1);
  s.active_tab = 0;
  ASSERT_EQ(tab_ls(s).size(), 1u);
  EXPECT_TRUE(tab_ls(s)[0].active);
}

TEST(Workspace, DisplayNamesAddOneParentWhereBasesCollide) {
  struct Case {
    std::vector<std::string> paths, names;
  };
  // A trailing slash is ignored when the base name is taken. Just one parent is added, so
  // `/x/a/app` and `/y/a/app` both stay `a/app`; `/app` has no parent name to add and is left as
  // it is.
  const std::vector<Case> cases = {
      {{"/u/a/app", "/u/b/app"}, {"a/app", "b/app"}},
      {{"/u/a/app/", "/srv/web"}, {"app", "web"}},
      {{"/x/a/app", "/y/a/app"}, {"a/app", "a/app"}},
      {{"/app", "/app"}, {"app", "app"}},
      {{"app", "app", ""}, {"app", "app", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_names(c.paths), c.names) << c.paths[0];
}

TEST(Workspace, TheRootOfACommonDirectory) {
  // The ending is removed when the last component is exactly `.git`, with trailing slashes
  // ignored. `bare.git` is a name of its own, and `.git` in the middle of a path is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/r/app/.git", "/r/app"}, {"/r/app/.git///", "/r/app"}, {"/.git", "/"},
      {"/r/bare.git", "/r/bare.git"}, {"/r/app/.git/worktrees/x", "/r/app/.git/worktrees/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(root_from_common_dir(in), out) << in;
}

TEST(Workspace, EveryWorktreeOfARepositoryResolvesToItsMainCheckout) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo / "deep");
  auto git = [&](std::vector<std::string> args) {
    bounded_cmd::Command cmd("git", std::move(args));
    cmd.cwd = repo;
    auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), 20);
    return r && r->success();
  };
  ASSERT_TRUE(git({"init", "-q"}));
  // The identity is given on the command line so the commit does not depend on the user's git
  // settings. The empty commit gives the worktree added next something to check out.
  ASSERT_TRUE(git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"}));
  const fs::path wt = jiv::testing::tree() / "wt";
  ASSERT_TRUE(git({"worktree", "add", "-q", wt.string()}));
  EXPECT_EQ(resolve_key(repo.string()), repo.string());
  EXPECT_EQ(resolve_key((repo / "deep").string()), repo.string());
  EXPECT_EQ(resolve_key(wt.string()), repo.string());
  const fs::path plain = jiv::testing::tree() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(resolve_key(plain.string()), plain.string()) << "outside a repository the directory is its own root";
  EXPECT_EQ(resolve_key("/no/such/dir"), "/no/such/dir");
  // Plain `resolve_key` leaves the cache untouched, so the lookup is still empty after the calls
  // above. `resolve_key_cached` fills it, and `cached_key` then answers for the same path.
  EXPECT_FALSE(cached_key(wt.string()));
  EXPECT_EQ(resolve_key_cached(wt.string()), repo.string());
  EXPECT_EQ(cached_key(wt.string()), std::optional<std::string>(repo.string()));
}

// The steps build on one another: squad 1 holds tabs 10, 11 and 12 and squad 2 holds tab 20, and
// later expectations count on the earlier moves and removals.
TEST(Workspace, MovingAndRemovingTabsKeepsTheActiveTabAndDropsEmptiedWorkspaces) {
  Session s;
  s.add_squad(1, {"/a"}, std::nullopt, tab(10, std::nullopt, {1}));
  s.squad(1)->tabs.push_back(tab(11, std::nullopt, {2}));
  s.squad(1)->tabs.push_back(tab(12, std::nullopt, {3}));
  s.squad(1)->active_tab = 2;
  s.add_squad(2, {"/b"}, std::nullopt, tab(20, std::nullopt, {4}));
  // Adding a workspace makes it the active one.
  EXPECT_EQ(s.active, std::optional<uint64_t>(2));
  EXPECT_EQ(s.tab_mark, 20u);
  EXPECT_EQ(s.find_pane(3), (std::optional<std::pair<uint64_t, size_t>>({1, 2})));
  EXPECT_EQ(s.find_tab(20), (std::optional<std::pair<uint64_t, size_t>>({2, 0})));

  EXPECT_EQ(s.move_tab(99, 2).error(), "no such tab");
  EXPECT_EQ(s.move_tab(10, 9).error(), "no such workspace");
  EXPECT_EQ(s.move_tab(10, 1).error(), "already there");
  auto moved = s.move_tab(10, 2);
  ASSERT_TRUE(moved && !*moved);
  // Squad 1 was on index 2, tab 12. With tab 10 gone from index 0 the same tab sits at index 1, so
  // the index drops by one to stay on it.
  EXPECT_EQ(s.squad(1)->active_tab, 1u) << "a tab before the active one left";
  EXPECT_EQ(s.squad(2)->tabs.back().id, 10u);

  // An index past the tabs removes nothing and reports `Kept`, so the next call still finds tabs
  // 11 and 12.
  EXPECT_EQ(s.remove_tab(1, 5), TabRemoval::Kept);
  EXPECT_EQ(s.remove_tab(1, 1), TabRemoval::Kept);
  EXPECT_EQ(s.squad(1)->active_tab, 0u) << "past the last tab it becomes the last";
  // Squad 1 is made active first so that losing its last tab also removes the active workspace and
  // forces a new choice.
  s.active = 1;
  EXPECT_EQ(s.remove_tab(1, 0), TabRemoval::SquadRemoved);
  EXPECT_EQ(s.active, std::optional<uint64_t>(2)) << "the first remaining workspace becomes active";
  // Squad 2 holds two tabs by now, 20 and the moved 10, so the first removal keeps it and the
  // second empties the session, which is left with no active workspace.
  EXPECT_EQ(s.remove_tab(2, 0), TabRemoval::Kept);
  EXPECT_EQ(s.remove_tab(2, 0), TabRemoval::LastSquadRemoved);
  EXPECT_FALSE(s.active);
}

}  // namespace
}  // namespace jiv::mux_server::squad
