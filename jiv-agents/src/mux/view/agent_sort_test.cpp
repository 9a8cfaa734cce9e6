/*
 * Exercises the sorter through short strings. The helper order() wraps each agent in a one-row
 * block, sorts the blocks against a fixed clock and prints name and depth, so one expected text
 * shows both sequence and lineage. The attention classes are checked directly on the key, and the
 * last test goes through a View to see that fixed rows stay put and that a changed sort takes
 * effect.
 */
#include "mux/view/agent_sort.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::client {
namespace {

using proto::AgentBadge;
using proto::AgentRow;
using view_store::AgentSort;
using C = view_store::AgentSortColumn;
using K = DisplayRow::Kind;

AgentRow row(std::string name) {
  AgentRow a;
  a.name = std::move(name);
  return a;
}

// The names of `rows` in the order the sort puts them, each with its depth.
std::string order(std::vector<AgentRow>& rows, std::vector<uint8_t> depths, AgentSort sort,
                  const std::vector<std::string>& pins = {}, const std::vector<std::string>& manual = {}) {
  // The map is empty, so each agent gets urgency 7 and the status cases are settled by rank, class
  // and idle time. The clock of 1000 is what turns an updated_at of 990 into age 10.
  const std::map<std::string, uint8_t> needs;
  const agent_sort::SortContext ctx{&pins, &manual, 1000, &needs};
  std::vector<agent_sort::Block> blocks;
  for (size_t i = 0; i < rows.size(); ++i) {
    DisplayRow r;
    r.kind = K::AgentItem;
    // The display rows and blocks point into `rows`, so that vector must not grow until the text
    // has been built.
    r.agent = &rows[i];
    blocks.push_back({{{r, depths[i]}}, &rows[i]});
  }
  Rows out;
  agent_sort::append_sorted_agent_group(out, std::move(blocks), sort, ctx);
  std::string s;
  for (size_t i = 0; i < out.rows.size(); ++i)
    s += (s.empty() ? "" : " ") + out.rows[i].agent->name + ":" + std::to_string(out.depths[i]);
  return s;
}

TEST(AgentSort, EachColumnOrdersPresentValuesFirst) {
  // In each column but the name at least one row lacks the value, and b has an empty tail, which
  // has to sort like a missing one.
  std::vector<AgentRow> rows = {row("a"), row("b"), row("c"), row("d")};
  rows[0].pr = 5;
  rows[2].pr = 9;
  rows[0].tail = "zz";
  rows[1].tail = "";
  rows[3].tail = "aa";
  rows[1].started_at = 50;
  rows[3].started_at = 10;
  rows[0].updated_at = 990;  // age 10
  rows[1].last_activity_age_s = 3;
  rows[3].updated_at = 5000;  // in the future: age 0
  struct Case {
    AgentSort sort;
    std::vector<std::string> manual;
    std::string want;
  };
  // Rows without the value trail in input order in both directions: for Pr, a and c swap while b
  // and d stay last. The two manual cases differ only in direction and expect the same result.
  const std::vector<Case> cases = {
      {{C::Pr, false}, {}, "a:0 c:0 b:0 d:0"},
      {{C::Pr, true}, {}, "c:0 a:0 b:0 d:0"},
      {{C::Agent, true}, {}, "d:0 c:0 b:0 a:0"},
      {{C::LastMessage, false}, {}, "d:0 a:0 b:0 c:0"},
      {{C::Created, true}, {}, "b:0 d:0 a:0 c:0"},
      {{C::Age, false}, {}, "d:0 b:0 a:0 c:0"},
      {{C::Modified, false}, {}, "a:0 d:0 b:0 c:0"},
      {{C::Manual, false}, {"c", "a"}, "c:0 a:0 b:0 d:0"},
      {{C::Manual, true}, {"c", "a"}, "c:0 a:0 b:0 d:0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(order(rows, {0, 0, 0, 0}, c.sort, {}, c.manual), c.want)
        << view_store::spelling(c.sort.column) << (c.sort.descending ? " desc" : "");
}

TEST(AgentSort, PinsLeadWhateverTheDirection) {
  std::vector<AgentRow> rows = {row("a"), row("b"), row("c"), row("d")};
  // The order of the pin list counts, not the names: b and d lead as listed although the sort is
  // descending, and the unpinned c and a follow by the column.
  EXPECT_EQ(order(rows, {0, 0, 0, 0}, {C::Agent, true}, {"b", "d"}), "b:0 d:0 c:0 a:0");
  EXPECT_EQ(order(rows, {0, 0, 0, 0}, {C::Agent, false}, {"d", "b"}), "d:0 b:0 a:0 c:0");
}

TEST(AgentSort, StatusRanksThenUrgencyClassAndIdleTime) {
  std::vector<AgentRow> rows = {row("done-seen"), row("exited"), row("blocked"), row("running"), row("done")};
  // The ranks come out as 4, 255, 0, 1 and 2 in row order. They are all different, so urgency and
  // class are not consulted and descending gives the exact reverse.
  rows[0].badge = AgentBadge::done;
  rows[0].seen = true;
  rows[1].exited = true;
  rows[2].badge = AgentBadge::blocked;
  rows[3].pane_activity = proto::PaneActivity::running;
  rows[4].badge = AgentBadge::done;
  EXPECT_EQ(order(rows, {0, 0, 0, 0, 0}, {C::Status, false}), "blocked:0 running:0 done:0 done-seen:0 exited:0");
  EXPECT_EQ(order(rows, {0, 0, 0, 0, 0}, {C::Status, true}), "exited:0 done-seen:0 done:0 running:0 blocked:0");

  // Same rank and urgency: the lower class first ascending, last descending.
  std::vector<AgentRow> idle = {row("quiet"), row("silent")};
  // Neither row has a badge or a running pane, so both rank 4 with urgency 7. The basis gives this
  // one class 1 against the default 4.
  idle[1].basis = "silent";
  EXPECT_EQ(order(idle, {0, 0}, {C::Status, false}), "silent:0 quiet:0");
  EXPECT_EQ(order(idle, {0, 0}, {C::Status, true}), "quiet:0 silent:0");
  // Same class: the one idle longest leads.
  std::vector<AgentRow> aged = {row("new"), row("old")};
  // Without a basis the age does not change the class, so both rows have class 4 and 50 seconds
  // idle goes ahead of 5.
  aged[0].last_activity_age_s = 5;
  aged[1].last_activity_age_s = 50;
  EXPECT_EQ(order(aged, {0, 0}, {C::Status, false}), "old:0 new:0");
}

TEST(AgentSort, AttentionClasses) {
  struct Case {
    std::string basis;
    std::optional<uint64_t> age;
    bool exited, unmeasured;
    uint8_t cls;
  };
  // A transcript changes class between 599 and 600 seconds. The two rows that are both exited and
  // unmeasured show that a basis still decides there, with class 3 left for the one that has none.
  const std::vector<Case> cases = {
      {"pane-gone", {}, false, false, 5},
      {"exit-recorded", {}, false, false, 5},
      {"process-gone", {}, false, false, 5},
      {"", {}, true, false, 5},
      {"silent", {}, false, false, 1},
      {"no-evidence", {}, false, false, 2},
      {"transcript", 600, false, false, 0},
      {"transcript", 599, false, false, 4},
      {"silent", {}, true, true, 1},
      {"", {}, true, true, 3},
      {"", {}, false, false, 4},
  };
  for (const auto& c : cases) {
    AgentRow r = row("x");
    // A blank table entry leaves the basis unset.
    if (!c.basis.empty()) r.basis = c.basis;
    r.last_activity_age_s = c.age;
    r.exited = c.exited;
    r.unmeasured = c.unmeasured;
    // 255 has to come back as 7, while the check after the loop shows that another urgency passes
    // through unchanged.
    const auto k = attention_key(r, 255);
    EXPECT_EQ(k.cls, c.cls) << c.basis << " " << c.age.value_or(0);
    EXPECT_EQ(k.urgency, 7);
  }
  EXPECT_EQ(attention_key(row("x"), 2).urgency, 2);
}

TEST(AgentSort, LineageStaysWholeAndOnlySiblingsMove) {
  // root r with children b (with grandchild g) and a; then family z.
  std::vector<AgentRow> rows = {row("r"), row("b"), row("g"), row("a"), row("z")};
  // The depths cut the list into the families r b g a and z. Inside the first, b with its
  // grandchild g and a change places as units; a plain sort by name would give a b g r z.
  EXPECT_EQ(order(rows, {0, 1, 2, 1, 0}, {C::Agent, false}), "r:0 a:1 b:1 g:2 z:0");
  EXPECT_EQ(order(rows, {0, 1, 2, 1, 0}, {C::Agent, true}), "z:0 r:0 b:1 g:2 a:1");
  // A run of one block takes the early return of sort_lineage_level.
  std::vector<AgentRow> one = {row("solo")};
  EXPECT_EQ(order(one, {0}, {C::Agent, true}), "solo:0");
}

// Rows that are not agents print as a dash, so the expected text fixes their places along with the
// order of the names.
TEST(AgentSort, TheViewSortsOnlyBetweenNonAgentRows) {
  LayoutView l;
  proto::SquadMeta w1, w2;
  w1.id = 1;
  w1.name = "a";
  w2.id = 2;
  w2.name = "b";
  l.workspaces = {w1, w2};
  l.active_workspace = 1;
  for (const char* n : {"m", "c", "x"}) {
    AgentRow a = row(n);
    a.squad = 1;
    l.agents.push_back(a);
  }
  View v(40, 100, "s", std::move(l), jiv::testing::tree() / "mux-view.json");
  v.section_views[SectionKey{SectionKey::Kind::Squad, "b"}] = SectionView::Expanded;
  v.sort = {C::Agent, false};
  std::string s;
  const Rows r = v.display_rows_with_depths();
  for (const auto& d : r.rows)
    s += (s.empty() ? "" : " ") + (d.kind == K::AgentItem ? d.agent->name : std::string("-"));
  EXPECT_EQ(s, "- c m x - - - -") << "the workspace band, spacers and the new-workspace row keep their places";
  // The sort is assigned straight to the field with no call to drop any rows, so painted_rows()
  // has to pick up the change by itself.
  v.sort = {C::Agent, true};
  s.clear();
  for (const auto& d : v.painted_rows())
    s += (s.empty() ? "" : " ") + (d.kind == K::AgentItem ? d.agent->name : std::string("-"));
  EXPECT_NE(s.find("x m c"), std::string::npos) << "a new sort rebuilds the kept rows: " << s;
}

}  // namespace
}  // namespace jiv::client
