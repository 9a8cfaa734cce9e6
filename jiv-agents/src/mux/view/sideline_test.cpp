#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using K = DisplayRow::Kind;

proto::SquadMeta ws(uint64_t id, std::string name) {
  proto::SquadMeta w;
  w.id = id;
  w.name = std::move(name);
  return w;
}

proto::AgentRow agent(std::string name, std::optional<uint64_t> squad, std::optional<proto::AgentBadge> badge = {},
                      bool exited = false) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = squad;
  a.badge = badge;
  a.exited = exited;
  return a;
}

proto::AgentRow child(std::string name, std::string session, std::optional<std::string> parent) {
  proto::AgentRow a = agent(std::move(name), 1, proto::AgentBadge::working);
  a.harness_session_id = std::move(session);
  if (parent) {
    a.spawned_by_session = std::move(parent);
    a.lineage_kind = "child";
  }
  return a;
}

// The rows as short words: W(id) header, A(name:depth), S spacer, N new workspace,
// H(title) section header, F(n) fold.
std::string words(const Rows& r) {
  std::string out;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const DisplayRow& row = r.rows[i];
    if (!out.empty()) out += ' ';
    switch (row.kind) {
      case K::WorkspaceHeader: out += "W" + std::to_string(row.workspace); break;
      case K::AgentItem: out += row.agent->name + ":" + std::to_string(r.depths[i]); break;
      case K::Spacer: out += "S"; break;
      case K::NewWorkspace: out += "N"; break;
      case K::SectionHeader: out += "H(" + row.title + ")"; break;
      case K::IdleFold: out += "F" + std::to_string(row.folded); break;
      case K::ColumnHeader: out += "C"; break;
      case K::NoAgents: out += "0"; break;
      default: out += "?"; break;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void(LayoutView&)> layout;
  std::function<void(View&)> view;
  std::string want;
};

TEST(SidelineRows, TableOfCases) {
  auto many = [](int active, int idle) {
    return [=](LayoutView& l) {
      l.workspaces = {ws(1, "demo")};
      l.active_workspace = 1;
      for (int i = 0; i < active; ++i) l.agents.push_back(agent("a" + std::to_string(i), 1, proto::AgentBadge::working));
      for (int i = 0; i < idle; ++i) l.agents.push_back(agent("i" + std::to_string(i), 1));
    };
  };
  std::vector<Case> cases = {
      {"nothing at all", [](LayoutView&) {}, nullptr, "N"},
      {"one workspace", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents = {agent("x", 1)};
       }, nullptr, "W1 x:0 N"},
      {"two workspaces and elsewhere", [](LayoutView& l) {
         l.workspaces = {ws(1, "a"), ws(2, "b")};
         l.active_workspace = 2;
         l.agents = {agent("x", 1), agent("y", 2), agent("z", std::nullopt), agent("q", 9)};
       }, nullptr, "W1 S W2 y:0 S N S H(~ elsewhere) z:0 q:0"},
      {"3 active and 10 idle", many(3, 10), nullptr, "W1 a0:0 a1:0 a2:0 i0:0 i1:0 i2:0 i3:0 i4:0 F5 N"},
      {"9 active and 2 idle", many(9, 2), nullptr, "W1 a0:0 a1:0 a2:0 a3:0 a4:0 a5:0 a6:0 a7:0 a8:0 F2 N"},
      {"idle rows shown", many(7, 3),
       [](View& v) { v.sections_showing_idle.insert(SectionKey{SectionKey::Kind::Squad, "demo"}); },
       "W1 a0:0 a1:0 a2:0 a3:0 a4:0 a5:0 a6:0 i0:0 i1:0 i2:0 F2 N"},
      {"mutual parents", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents = {child("p", "s1", "s2"), child("q", "s2", "s1")};
       }, nullptr, "W1 p:0 q:1 N"},
      {"a child under its parent, an unknown parent a root", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents = {child("kid", "s2", "s1"), child("orphan", "s3", "nobody"), child("root", "s1", std::nullopt)};
       }, nullptr, "W1 orphan:0 root:0 kid:1 N"},
      {"a chain of ten", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents.push_back(child("c0", "s0", std::nullopt));
         for (int i = 1; i < 10; ++i)
           l.agents.push_back(child("c" + std::to_string(i), "s" + std::to_string(i), "s" + std::to_string(i - 1)));
       }, nullptr, "W1 c0:0 c1:1 c2:2 c3:3 c4:4 c5:5 c6:6 c7:7 c8:8 c9:8 N"},
      {"3 of 5 exited is live only", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents = {agent("e1", 1, {}, true), agent("e2", 1, {}, true), agent("e3", 1, {}, true), agent("l1", 1),
                     agent("l2", 1)};
       }, nullptr, "W1 l1:0 l2:0 N"},
      {"2 of 4 exited is expanded", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents = {agent("e1", 1, {}, true), agent("e2", 1, {}, true), agent("l1", 1), agent("l2", 1)};
       }, nullptr, "W1 l1:0 l2:0 e1:0 e2:0 N"},  // the status sort puts the exited last
      {"slim shows no exited rows, folds or spacers", [](LayoutView& l) {
         l.workspaces = {ws(1, "a"), ws(2, "b")};
         l.active_workspace = 1;
         l.agents = {agent("e1", 1, {}, true), agent("l1", 1)};
         for (int i = 0; i < 9; ++i) l.agents.push_back(agent("i" + std::to_string(i), 1));
       }, [](View& v) { v.density = Density::Slim; }, "W1 l1:0 i0:0 i1:0 i2:0 i3:0 i4:0 i5:0 i6:0 W2"},
      {"extended with no agent", [](LayoutView&) {}, [](View& v) { v.density = Density::Extended; }, "C 0 N"},
      {"grouped by status", [](LayoutView& l) {
         l.agents = {agent("w", 1, proto::AgentBadge::working), agent("b", 1, proto::AgentBadge::blocked),
                     agent("x", 1, {}, true)};
       }, [](View& v) { v.grouping = AgentGroup::Status; },
       "H(Needs input) b:0 S H(Working) w:0 S H(Completed) x:0"},
      {"collapsed by hand", [](LayoutView& l) {
         l.workspaces = {ws(1, "demo")};
         l.active_workspace = 1;
         l.agents = {agent("x", 1)};
       }, [](View& v) { v.section_views[SectionKey{SectionKey::Kind::Squad, "demo"}] = SectionView::Collapsed; },
       "W1 N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutView l;
    c.layout(l);
    View v(40, 100, "s", std::move(l), t::tree() / "mux-view.json");
    if (c.view) c.view(v);
    EXPECT_EQ(words(v.display_rows_with_depths()), c.want);
  }
}

TEST(SidelineRows, RollupAndDefaultViews) {
  LayoutView l;
  l.workspaces = {ws(1, "a")};
  l.active_workspace = 1;
  l.agents = {agent("b", 5, proto::AgentBadge::blocked), agent("w", 5, proto::AgentBadge::working),
              agent("w2", std::nullopt, proto::AgentBadge::working), agent("x", 5, {}, true)};
  View v(40, 100, "s", std::move(l), t::tree() / "mux-view.json");
  Rows r = v.tree_rows_with_depths();
  auto h = std::find_if(r.rows.begin(), r.rows.end(), [](const DisplayRow& d) { return d.kind == K::SectionHeader; });
  ASSERT_NE(h, r.rows.end());
  // needs attention 1, working 2, exited 1, in the fixed order
  EXPECT_EQ(h->rollup, (std::vector<std::pair<int, uint32_t>>{{2, 1}, {0, 2}, {4, 1}}));
  EXPECT_EQ(v.section_view(SectionKey{SectionKey::Kind::Squad, "elsewhere-less"}), SectionView::Collapsed);
  EXPECT_EQ(v.expanded_or_live_only(SectionKey{SectionKey::Kind::Group, "g"}), SectionView::Expanded);
}

}  // namespace
}  // namespace jiv::client
