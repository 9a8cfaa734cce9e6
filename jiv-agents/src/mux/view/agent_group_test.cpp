/*
 * Checks how the bands of the grouped agent list are titled and how a manual reorder moves a row.
 * Both tests build a View over the same two-squad layout. The reorder test looks rows up by agent
 * name, calls the reorder with a signed step and reads the outcome from the notice, the manual
 * order, the sort and the preferences file. Its refused moves come first, because the first
 * accepted one switches the sort to manual.
 */
#include "mux/view/agent_group.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/settings/view_store.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_select.h"

namespace jiv::client::agent_group {
namespace {

using proto::AgentRow;
using K = DisplayRow::Kind;
using Col = view_store::AgentSortColumn;

AgentRow agent(std::string name, uint64_t squad) {
  AgentRow a;
  a.name = std::move(name);
  a.squad = squad;
  return a;
}

// The name a2 occurs twice and squad 9 matches no workspace, so the tests meet both a repeated
// name and an agent outside the known squads.
LayoutView two_bands() {
  LayoutView l;
  proto::SquadMeta a, b;
  a.id = 1;
  a.name = "alpha";
  b.id = 2;
  b.name = "beta";
  l.workspaces = {a, b};
  l.active_workspace = 1;
  l.agents = {agent("a1", 1), agent("a2", 1), agent("a2", 1), agent("b1", 2), agent("lost", 9)};
  return l;
}

// The count in nth goes down on matching names alone, because && stops before nth-- otherwise; nth
// 1 for a2 skips the first a2 and returns the second. The index counts band rows too. A miss
// records a failure and returns row 0.
size_t nth_row(const View& v, const std::string& name, int nth = 0) {
  const auto& rows = selection_rows(v)->rows.rows;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == K::AgentItem && rows[i].agent->name == name && nth-- == 0) return i;
  ADD_FAILURE() << name;
  return 0;
}

TEST(AgentGroup, BandTitlesFollowTheGrouping) {
  View v(40, 100, "s", two_bands(), jiv::testing::tree() / "g.json");
  EXPECT_EQ(group_key_of(v, "a1"), "alpha");
  EXPECT_EQ(group_key_of(v, "lost"), "~ elsewhere");
  EXPECT_EQ(group_key_of(v, "nobody"), "");
  v.grouping = AgentGroup::Cwd;
  EXPECT_EQ(group_key_of(v, "a1"), "(no cwd)");
  v.grouping = AgentGroup::Team;
  EXPECT_EQ(group_key_of(v, "a1"), "~ unteamed");
  v.grouping = AgentGroup::Status;
  EXPECT_EQ(group_key_of(v, "a1"), "Completed");
}

TEST(AgentGroup, ReorderStaysInsideItsBandAndStoresTheManualOrder) {
  const auto prefs = jiv::testing::tree() / "r.json";
  View v(40, 100, "s", two_bands(), prefs);
  // nth_row can find b1 only while its row is displayed, so the beta band is set to expanded.
  v.section_views[SectionKey{SectionKey::Kind::Squad, "beta"}] = SectionView::Expanded;
  v.sort = {Col::Agent, false};

  reorder_agent_rows(v, nth_row(v, "a1"), -1);
  EXPECT_EQ(v.notice(), std::optional<std::string>("no agent row that way"));
  reorder_agent_rows(v, nth_row(v, "b1"), -1);
  EXPECT_EQ(v.notice(), std::optional<std::string>("reorder stays inside one band"));
  reorder_agent_rows(v, 0, 1);
  EXPECT_EQ(v.notice(), std::optional<std::string>("shift+arrow reorders an agent row")) << "row 0 is the band";
  EXPECT_TRUE(v.manual_order.empty());
  EXPECT_EQ(v.sort.column, Col::Agent);

  v.selection = nth_row(v, "a1");
  reorder_agent_rows(v, *v.selection, 1);
  // a1 has changed places with the first a2. The stored list names the agents of the other bands
  // as well.
  EXPECT_EQ(v.manual_order, (std::vector<std::string>{"a2", "a1", "a2", "b1", "lost"}));
  EXPECT_EQ(v.sort, (view_store::AgentSort{Col::Manual, false}));
  EXPECT_EQ(v.notice(), std::optional<std::string>("sorted manually; shift+up/down reorders"));
  EXPECT_EQ(selected_agent_name(v).value_or(""), "a1") << "the selector follows the moved row";
  const auto f = view_store::read_raw(prefs);
  EXPECT_EQ(view_store::manual_order(f), v.manual_order);

  // Under the manual sort the rows show the stored order; the second a2 moves with its own entry.
  reorder_agent_rows(v, nth_row(v, "a2", 1), -1);
  EXPECT_EQ(v.manual_order, (std::vector<std::string>{"a2", "a2", "a1", "b1", "lost"}));
}

}  // namespace
}  // namespace jiv::client::agent_group
