/*
 * Checks the pane listing helpers and the layout lookups against small records built in memory.
 * The helpers pane() and squad() make those records; each test passes them to the functions under
 * test and compares strings, records or element addresses. The JSON listing is also read back
 * through the record reader, so the listing's text and the reader have to agree.
 */
#include "mux/records/listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::proto {
namespace {

PaneInfo pane(uint64_t id, std::optional<std::string> jiv_id = std::nullopt, std::optional<std::string> name = std::nullopt) {
  PaneInfo p;
  p.pane_id = id;
  p.jiv_id = std::move(jiv_id);
  p.name = std::move(name);
  return p;
}

// The shape of the id decides first: "ses_ab1" resolves with or without a name, while a bare
// "ses_" or one with a dot does not. The UUID rows vary one thing each: letter case, a dash moved
// although the length stays 36, a G that is no hex digit, and a missing last digit. A name counts
// only when there is no id.
TEST(PaneListing, IdentityStates) {
  struct Row {
    std::optional<std::string> jiv_id, name;
    std::string_view state;
  };
  const std::vector<Row> rows = {
      {"ses_ab1", std::nullopt, "resolved"},
      {"ses_", std::nullopt, "unresolved:name-as-id"},
      {"ses_a.b", std::nullopt, "unresolved:name-as-id"},
      {"ses_ab1", "w", "resolved"},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", std::nullopt, "resolved"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", std::nullopt, "resolved"},
      {"0A1B2C3-D4E5F-6A7B-8C9D-0E1F2A3B4C5D", std::nullopt, "unresolved:name-as-id"},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G", std::nullopt, "unresolved:name-as-id"},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5", std::nullopt, "unresolved:name-as-id"},
      {"worker-3", std::nullopt, "unresolved:name-as-id"},
      {std::nullopt, "worker-3", "unresolved:spawned-name"},
      {std::nullopt, std::nullopt, "untracked"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.jiv_id.value_or("(none)") + " / " + r.name.value_or("(none)"));
    EXPECT_EQ(jiv_id_state(pane(1, r.jiv_id, r.name)), r.state);
  }
}

TEST(PaneListing, JsonListingAddsTheStateLastAndFilters) {
  std::vector<PaneInfo> panes = {pane(3, "ses_x"), pane(1), pane(2, std::nullopt, "w")};
  // These two lines must precede the sort, because pane 3 sits at index 0 only until then. Portal
  // 0 is a set value and has to appear in the output, unlike an empty optional.
  panes[0].harness_session_id = "h-1";
  panes[0].portal = 0;
  sort_listing(panes);
  ASSERT_EQ(panes[0].pane_id, 1u);
  const std::string all = pane_listing_json(panes, std::nullopt);
  EXPECT_EQ(all.substr(0, 2), "[{");
  EXPECT_EQ(all.substr(all.size() - 3), "}]\n");
  EXPECT_NE(all.find(R"("name":null,"jiv_id_state":"untracked"},{"pane_id":2)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("harness_session_id":"h-1","name":null,"portal":0,"jiv_id_state":"resolved"}])"),
            std::string::npos)
      << all;
  const std::string by_session = pane_listing_json(panes, "h-1");
  EXPECT_EQ(by_session.rfind(R"([{"pane_id":3,)", 0), 0u) << by_session;
  EXPECT_EQ(by_session.find("},{"), std::string::npos);
  // The filter matches either id whole: "ses_x" finds the pane that "h-1" found, but its prefix
  // "ses_" finds none.
  EXPECT_EQ(pane_listing_json(panes, "ses_x"), by_session);
  EXPECT_EQ(pane_listing_json(panes, "ses_"), "[]\n");
  EXPECT_EQ(pane_listing_json({}, std::nullopt), "[]\n");
  // Other programs parse it: every element reads back as the pane it came from.
  auto back = records::read_list_text<PaneInfo>(all);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, panes);
}

TEST(PaneListing, IdentityCellOfThePlainListing) {
  EXPECT_EQ(identity_cell(pane(1, "ses_a1")), "ses_a1");
  EXPECT_EQ(identity_cell(pane(1, "worker")), "unresolved:name-as-id");
  EXPECT_EQ(identity_cell(pane(1, std::nullopt, "w")), "unresolved:spawned-name");
  EXPECT_EQ(identity_cell(pane(1)), "-");
}

TEST(AgentRows, TheBoardKeepsTheRowsThatRead) {
  // Only a and e survive: b lacks the required exited, and the portal of d, 300, does not fit a
  // uint8_t. The array holds values in key order up to exited, which the text reader would take,
  // but the value form takes objects only.
  auto agents = nlohmann::ordered_json::parse(
      R"([{"name":"a","exited":false},{"name":"b"},[null,"c",null,null,null,null,null,null,null,false],{"name":"d","exited":true,"portal":300},{"name":"e","exited":true}])");
  const auto rows = readable_rows(agents);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[1].name, "e");
  EXPECT_TRUE(readable_rows(nlohmann::ordered_json::object()).empty());
}

TEST(PaneListing, KillPolicySnapshots) {
  std::vector<PaneInfo> panes = {pane(1, "ses_a"), pane(2, "ses_b", "w"), pane(3)};
  panes[0].harness_session_id = "h-a";
  panes[0].child_pid = 41;
  const std::map<uint64_t, uint32_t> keepers = {{2, 900}, {7, 901}};
  const auto snaps = pane_snapshots(panes, keepers);
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0], (PaneSnapshot{1, std::nullopt, 41, std::nullopt, "h-a"}));
  // Without a harness session id the snapshot falls back to the jiv id, "ses_b". Keeper 900 is
  // looked up by pane id 2; the entry for pane 7 matches no pane and adds no snapshot.
  EXPECT_EQ(snaps[1], (PaneSnapshot{2, "w", std::nullopt, 900, "ses_b"}));
  EXPECT_EQ(snaps[2], (PaneSnapshot{3, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// Tab ids start at 100 so that an id cannot pass for the position held in active_tab.
SquadMeta squad(std::vector<std::vector<uint64_t>> tabs, uint64_t active) {
  SquadMeta s;
  uint64_t tab_id = 100;
  for (const auto& panes : tabs) {
    TabMeta t;
    t.id = tab_id++;
    for (uint64_t p : panes) t.panes.push_back(PaneMeta{p, "p" + std::to_string(p), {}, {}, {}});
    s.panes += panes.size();
    s.tabs.push_back(std::move(t));
  }
  s.active_tab = active;
  return s;
}

TEST(LayoutBroadcast, MovePickAndLookups) {
  struct Row {
    const char* name;
    SquadMeta squad;
    std::optional<uint64_t> pick;
  };
  // When the active tab is out of range or empty, the pick falls back to the first tab that has a
  // pane: position 9 of two tabs, the first of them empty, gives pane 4.
  const std::vector<Row> rows = {
      {"active tab's first pane", squad({{1, 2}, {3}}, 1), 3},
      {"active tab past the end", squad({{}, {4, 5}}, 9), 4},
      {"active tab empty", squad({{6}, {}}, 1), 6},
      {"all tabs empty", squad({{}, {}}, 0), std::nullopt},
      {"no tabs", squad({}, 0), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(move_pick_pane(&r.squad), r.pick);
  }
  EXPECT_EQ(move_pick_pane(nullptr), std::nullopt);

  const std::vector<SquadMeta> squads = {squad({{1, 2}, {3}}, 0), squad({}, 0), squad({{3, 9}}, 0)};
  ASSERT_NE(pane_meta_for(squads, 9), nullptr);
  EXPECT_EQ(pane_meta_for(squads, 9)->label, "p9");
  EXPECT_EQ(pane_meta_for(squads, 3), &squads[0].tabs[1].panes[0]);  // the first in walk order
  EXPECT_EQ(pane_meta_for(squads, 8), nullptr);
  const auto tabs = all_tabs(squads);
  // The squad without tabs adds nothing, so 2 + 0 + 1 gives 3 entries, each pointing into squads
  // rather than at a copy.
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[2], &squads[2].tabs[0]);
}

}  // namespace
}  // namespace jiv::proto
