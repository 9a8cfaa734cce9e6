// The live-tab scan's folding of panes into tabs, and the pass's rules in order,
// over doors that answer from a script and log the closes asked for.

#include "mux/cli/tab_prune.h"

#include <map>

#include <gtest/gtest.h>

namespace jiv::mux_cli::tab_prune {
namespace {

proto::PaneInfo pane(uint64_t squad, uint64_t tab, std::string cwd) {
  proto::PaneInfo p;
  p.squad_id = squad;
  p.tab_id = tab;
  p.cwd = std::move(cwd);
  return p;
}
proto::PaneInfo pristine(uint64_t squad, uint64_t tab) {
  auto p = pane(squad, tab, "/p");
  p.pristine_idle_shell = p.shell_idle = true;
  return p;
}
proto::PaneInfo orphan(uint64_t squad, uint64_t tab, std::optional<std::string> release = std::nullopt) {
  auto p = pane(squad, tab, "/o");
  p.orphaned_worker = true;
  p.jiv_id = "ses_dead";
  p.release = std::move(release);
  return p;
}
proto::PaneInfo idle(uint64_t squad, uint64_t tab, std::optional<std::string> jiv_id = std::nullopt) {
  auto p = pane(squad, tab, "/i");
  p.shell_idle = true;
  p.jiv_id = std::move(jiv_id);
  return p;
}
proto::PaneInfo busy(uint64_t squad, uint64_t tab) {
  auto p = pane(squad, tab, "/b");
  p.jiv_id = "ses_live";
  return p;
}

struct Script {
  std::optional<std::vector<std::string>> sessions = std::vector<std::string>{};
  std::map<std::string, std::vector<proto::PaneInfo>> panes;  // a session missing here is unreachable
  std::set<uint64_t> refuse_close;                            // tab ids whose close fails
  std::vector<uint64_t> closed;
  Doors doors() {
    Doors d;
    d.sessions = [this] { return sessions; };
    d.pane_list = [this](const std::string& s) -> std::optional<std::vector<proto::PaneInfo>> {
      auto it = panes.find(s);
      if (it == panes.end()) return std::nullopt;
      return it->second;
    };
    d.close = [this](const LiveTab& t) {
      closed.push_back(t.tab_id);
      return !refuse_close.count(t.tab_id);
    };
    return d;
  }
};

TEST(LiveTabs, TheScanFoldsPanesIntoTabsInKeyOrder) {
  Script s;
  s.sessions = std::vector<std::string>{"main", "b", "gone"};
  auto named = pristine(1, 5);
  named.squad_name = "web";
  named.tab_name = "logs";
  s.panes["main"] = {idle(2, 9), orphan(1, 7, "released by sweep"), pristine(1, 7), named, idle(2, 9, "ses_a"),
                     idle(3, 4), busy(3, 6), orphan(3, 6)};
  s.panes["b"] = {pristine(1, 1)};
  const auto scan = live_tabs(s.doors());
  EXPECT_EQ(scan.probed, (std::vector<std::string>{"main", "b"}));
  EXPECT_EQ(scan.unreachable, std::vector<std::string>{"gone"});
  EXPECT_EQ(scan.live_cwds.size(), 9u);
  EXPECT_EQ(scan.live_cwds.front(), "/i");
  ASSERT_EQ(scan.tabs.size(), 6u);
  // Sessions bytewise ("b" before "main"), then workspace and tab ids.
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> keys;
  for (const auto& t : scan.tabs) keys.emplace_back(t.session, t.squad_id, t.tab_id);
  EXPECT_EQ(keys, (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{
                      {"b", 1, 1}, {"main", 1, 5}, {"main", 1, 7}, {"main", 2, 9}, {"main", 3, 4}, {"main", 3, 6}}));
  const LiveTab& web = scan.tabs[1];
  EXPECT_EQ(web.squad_name, "web");
  EXPECT_EQ(web.tab_name, "logs");
  EXPECT_TRUE(web.pristine);
  // An orphaned worker beside a pristine shell: the tab is orphaned and carries the release text.
  const LiveTab& orphaned = scan.tabs[2];
  EXPECT_TRUE(orphaned.orphaned);
  EXPECT_FALSE(orphaned.pristine);
  EXPECT_EQ(orphaned.release, "released by sweep");
  EXPECT_EQ(orphaned.panes, 2u);
  // Idle shells, one of them an agent's: not all unclaimed.
  EXPECT_FALSE(scan.tabs[3].idle_shells);
  EXPECT_TRUE(scan.tabs[4].idle_shells);
  EXPECT_FALSE(scan.tabs[4].pristine);
  // An orphaned worker beside a pane in use is not an orphaned tab.
  EXPECT_FALSE(scan.tabs[5].orphaned);
  EXPECT_EQ(scan.tabs[5].release, std::nullopt);

  // An unreadable session list is one unreachable entry; no servers is an empty scan.
  Script unreadable;
  unreadable.sessions.reset();
  const auto none = live_tabs(unreadable.doors());
  EXPECT_TRUE(none.tabs.empty() && none.probed.empty() && none.live_cwds.empty());
  EXPECT_EQ(none.unreachable, std::vector<std::string>{kSessionListUnreadable});
  Script empty;
  const auto quiet = live_tabs(empty.doors());
  EXPECT_TRUE(quiet.tabs.empty() && quiet.unreachable.empty());
}

LiveTab tab(uint64_t squad, uint64_t id, uint64_t panes = 1) {
  LiveTab t;
  t.session = "main";
  t.squad_id = squad;
  t.tab_id = id;
  t.panes = panes;
  t.pristine = false;
  t.idle_shells = false;
  return t;
}

TEST(LiveTabs, ThePassAppliesItsRulesInOrder) {
  std::vector<LiveTab> tabs;
  auto named = tab(1, 1);
  named.squad_name = "web";
  named.pristine = true;
  tabs.push_back(named);                        // named: skipped
  tabs.push_back(tab(2, 3));                     // last tab of workspace 2: kept
  tabs.push_back(tab(3, 4, 0));                  // no panes: kept
  auto orphaned = tab(3, 5);
  orphaned.orphaned = true;
  orphaned.release = "gone";
  tabs.push_back(orphaned);                      // closed, named with its release
  auto pristine3 = tab(3, 6);
  pristine3.pristine = true;
  tabs.push_back(pristine3);                     // closed, not named
  auto shells = tab(3, 7);
  shells.idle_shells = true;
  tabs.push_back(shells);                        // used shells, kept without the option
  auto refused = tab(3, 8);
  refused.pristine = true;
  tabs.push_back(refused);                       // close fails: kept unreachable
  tabs.push_back(tab(3, 9));                     // in use: kept
  Script s;
  s.refuse_close = {8};
  const auto o = prune_live_tabs(tabs, false, false, false, s.doors());
  EXPECT_EQ(o.skipped_named, 1u);
  EXPECT_EQ(o.kept_last_in_squad, 1u);
  EXPECT_EQ(o.kept_zero_panes, 1u);
  EXPECT_EQ(o.closed, 2u);
  EXPECT_EQ(o.closed_orphaned, 1u);
  EXPECT_EQ(o.kept_unreachable, 1u);
  EXPECT_EQ(o.kept_not_pristine, 2u);
  EXPECT_EQ(o.used_shells, 1u);
  EXPECT_EQ(o.kept, 5u);
  EXPECT_EQ(o.close_named, std::vector<std::string>{"main / workspace 3 / tab 5 (unnamed) (released: gone)"});
  EXPECT_EQ(s.closed, (std::vector<uint64_t>{5, 6, 8}));

  // Used shells are closed when asked, and named with the rest.
  Script asked;
  const auto with_shells = prune_live_tabs({tab(4, 1), shells}, false, false, true, asked.doors());
  EXPECT_EQ(with_shells.closed_used_shells, 0u) << "the shells tab is its workspace's only tab";
  auto s1 = tab(4, 1), s2 = tab(4, 2);
  s1.idle_shells = s2.idle_shells = true;
  const auto closing = prune_live_tabs({s1, s2}, false, false, true, asked.doors());
  EXPECT_EQ(closing.closed_used_shells, 1u);
  EXPECT_EQ(closing.used_shells, 1u);
  EXPECT_EQ(closing.kept_last_in_squad, 1u);
  EXPECT_EQ(closing.close_named, std::vector<std::string>{"main / workspace 4 / tab 1 (unnamed)"});
}

TEST(LiveTabs, TheHighestTabOfAClosableWorkspaceStays) {
  std::vector<LiveTab> tabs;
  for (uint64_t id : {3, 4, 5}) {
    auto t = tab(1, id);
    t.pristine = true;
    tabs.push_back(t);
  }
  Script s;
  const auto real = prune_live_tabs(tabs, false, false, false, s.doors());
  EXPECT_EQ(s.closed, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(real.closed, 2u);
  EXPECT_EQ(real.kept_last_in_squad, 1u);
  EXPECT_TRUE(real.close_named.empty()) << "pristine tabs closed for real are not named";
  // A dry run names them and closes nothing.
  Script dry;
  const auto would = prune_live_tabs(tabs, false, true, false, dry.doors());
  EXPECT_TRUE(dry.closed.empty());
  EXPECT_EQ(would.would_close, 2u);
  EXPECT_EQ(would.close_named, (std::vector<std::string>{"main / workspace 1 / tab 3 (unnamed)",
                                                         "main / workspace 1 / tab 4 (unnamed)"}));
  // A failed close leaves the count: the tab that stayed open holds the workspace, so the others may all close.
  Script refusing;
  refusing.refuse_close = {3};
  const auto failed = prune_live_tabs(tabs, false, false, false, refusing.doors());
  EXPECT_EQ(refusing.closed, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(failed.kept_unreachable, 1u);
  EXPECT_EQ(failed.closed, 2u);
  EXPECT_EQ(failed.kept_last_in_squad, 0u);
}

TEST(LiveTabs, TheMeasuringPassCountsWhatNamedWorkspacesWouldAdd) {
  std::vector<LiveTab> tabs;
  for (uint64_t id : {1, 2, 3}) {
    auto t = tab(7, id);
    t.squad_name = "web";
    t.pristine = true;
    tabs.push_back(t);
  }
  auto a = tab(8, 1), b = tab(8, 2);
  a.pristine = b.pristine = true;
  tabs.push_back(a);
  tabs.push_back(b);
  Script s;
  const auto o = prune_live_tabs_measuring_named(tabs, false, true, false, s.doors());
  EXPECT_EQ(o.skipped_named, 3u);
  EXPECT_EQ(o.would_close, 1u);
  EXPECT_EQ(o.named_would_close, 2u);
  EXPECT_EQ(o.close_named.size(), 1u) << "the second pass's labels are dropped";
  EXPECT_TRUE(s.closed.empty());
  // Not measured outside a dry run or with named workspaces included.
  EXPECT_EQ(prune_live_tabs_measuring_named(tabs, true, true, false, s.doors()).named_would_close, 0u);
}

TEST(LiveTabs, Labels) {
  LiveTab t = tab(7, 12);
  EXPECT_EQ(live_tab_label(t), "main / workspace 7 / tab 12 (unnamed)");
  t.squad_name = "";
  t.tab_name = "";
  EXPECT_EQ(live_tab_label(t), "main /  / tab 12 (unnamed)");
  t.squad_name = "web";
  t.tab_name = "logs";
  EXPECT_EQ(live_tab_label(t), "main / web / \u201clogs\u201d (tab 12)");
}

}  // namespace
}  // namespace jiv::mux_cli::tab_prune
