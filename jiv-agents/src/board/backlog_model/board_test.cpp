// The card builder, the orders and the board: lanes, cells, caps, scope and counts.
#include "board/backlog_model/board.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"

namespace jiv::backlog_model {
namespace {

using testing::inputs_of;
using testing::js;

// Builds the card of the first row, and at(0) throws when there are no rows. The last argument is
// where node() passes the result of has_open_dependency, so every card built here counts as having
// no open dependency.
std::optional<Card> only_card(const Inputs& in) { return card_of(in, in.rows.at(0), order_of(in), false); }

// Reduces cards to their ids in sequence, so an ordering can be compared as one vector.
std::vector<std::string> ids_of(const std::vector<Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

// A row gets no card when its id is not text, when its type is roadmap, or when its status is
// deferred or superseded.
TEST(CardOf, NodesWithoutACard) {
  for (const char* row : {R"({"id":1,"title":"numeric"})", R"({"id":"r","type":"roadmap"})",
                          R"({"id":"d","status":"deferred"})", R"({"id":"s","status":"superseded"})"})
    EXPECT_FALSE(only_card(inputs_of({row}))) << row;
  // The same deferred row with a completion stamp does get a card, so completion has to be looked
  // at before the status rules a node out.
  auto done = only_card(inputs_of({R"({"id":"d","status":"deferred","completed_at":"2024-01-01"})"}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->column, "Done") << "completion wins over the status";
}

// A bad or missing field empties that field alone and never costs the node its card. An empty
// title falls back to the slug, and a project is trimmed, with a blank one counting as none.
// `_status` stands in for `status` only when that key is absent: an explicit null gives no status
// even beside `_status` "ready".
TEST(CardOf, FieldsDegradeOneByOne) {
  struct Case {
    const char* row;
    std::string title;
    std::optional<std::string> project, status;
  } cases[] = {
      {R"({"id":"a","title":"","slug":"x"})", "x", std::nullopt, std::nullopt},
      {R"({"id":"a","title":""})", "", std::nullopt, std::nullopt},
      {R"({"id":"a","project":"  web "})", "", "web", std::nullopt},
      {R"({"id":"a","project":"   "})", "", std::nullopt, std::nullopt},
      {R"({"id":"a","status":null,"_status":"ready"})", "", std::nullopt, std::nullopt},
      {R"({"id":"a","_status":"ready"})", "", std::nullopt, "ready"},
  };
  for (const auto& c : cases) {
    auto card = only_card(inputs_of({c.row}));
    ASSERT_TRUE(card) << c.row;
    EXPECT_EQ(card->title, c.title) << c.row;
    EXPECT_EQ(card->project, c.project) << c.row;
    EXPECT_EQ(card->status, c.status) << c.row;
  }
}

// The two entries with voter_key "k" are one voter, the session id "s" identifies a second, and
// the empty entry identifies nobody, which gives 2. The operator count is 1 although just the
// second "k" entry carries the kind, so a voter's kind must not be taken from its first entry
// alone.
TEST(CardOf, EncountersCountDistinctVoters) {
  auto card = only_card(inputs_of({R"({"id":"a","encounters":[{"voter_key":"k"},)"
                                   R"({"voter_key":"k","voter_kind":"operator"},{"session_id":"s"},{}]})"}));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->encounters, 2u);
  EXPECT_EQ(card->encounters_operator, 1u);
}

// The stamp is the latest of the creation, touch and session stamps, compared as text over their
// first 19 bytes, the length of "2024-01-01T10:00:00". The winner is returned whole, as it was
// written.
TEST(CardOf, TheUpdatedStampComparesSecondsOnly) {
  auto card =
      only_card(inputs_of({R"({"id":"a","created_at":"2024-01-01T10:00:00Z","touched_at":"2023-01-01",)"
                           R"("sessions":[{"started_at":"2024-01-01T10:00:00.500Z"},{"ended_at":"2024-02-01"}]})"}));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->updated_at, "2024-02-01");
  auto tie = only_card(inputs_of({R"({"id":"a","created_at":"2024-01-01T10:00:00Z",)"
                                  R"("sessions":[{"started_at":"2024-01-01T10:00:00.500Z"}]})"}));
  EXPECT_EQ(tie->updated_at, "2024-01-01T10:00:00Z") << "equal by 19 bytes: the earlier candidate stays";
  // The text before the last letter is 18 bytes long, so the cut at 19 keeps just the first byte
  // of the two-byte é. That byte, 0xC3, is above the 0x65 of "e", so created_at wins. Comparing
  // signed chars would reverse the result.
  auto multibyte =
      only_card(inputs_of({R"({"id":"a","created_at":"2024-01-01T10:00:0é","touched_at":"2024-01-01T10:00:0e"})"}));
  EXPECT_EQ(multibyte->updated_at, "2024-01-01T10:00:0é") << "byte order even through a split character";
}

// A lead matches through the node's own id, its parent or its project, and role_scope may list
// several names separated by commas with spaces around them. The agents are read anew for each
// card, so the same inputs can be reused as rows are added.
TEST(CardOf, TheClosestLeadWinsAndTheEarlierRowOnATie) {
  auto in = inputs_of({R"({"id":"n","parent":"ep","project":"web"})"});
  auto lead = [](const char* name, const char* scope, uint32_t level) {
    proto::AgentRow r;
    r.name = name;
    r.role_scope = scope;
    r.role_level = level;
    return r;
  };
  // All three match: "proj" by project at level 3, the other two by the parent "ep" at level 2.
  // The lower level beats "proj", and "p1" beats "p2" by standing earlier.
  in.agents = {lead("proj", "web", 3), lead("p1", "x, ep", 2), lead("p2", "ep", 2)};
  EXPECT_EQ(only_card(in)->lead, (Lead{"p1", 2}));
  in.agents.push_back(lead("self", " n ", 1));
  EXPECT_EQ(only_card(in)->lead, (Lead{"self", 1}));
  proto::AgentRow no_level;
  no_level.name = "nl";
  no_level.role_scope = "n";
  // Placed at the front, where it would win any tie, an agent without a level is still passed
  // over, even though its scope names the node itself.
  in.agents.insert(in.agents.begin(), no_level);
  EXPECT_EQ(only_card(in)->lead, (Lead{"self", 1}));
}

// Claimed and live are separate facts. The in-progress status is enough for claimed, while live
// needs an agent whose harness_session_id equals one of the node's session ids, here "h1". A live
// claim marks a node claimed whatever its status says, and moves a ready one to In Progress.
TEST(CardOf, ClaimedAndLive) {
  auto in = inputs_of({R"({"id":"a","status":"in-progress","sessions":[{"session_id":"h1"}]})"});
  EXPECT_TRUE(only_card(in)->claimed);
  EXPECT_FALSE(only_card(in)->live);
  proto::AgentRow row;
  row.name = "w";
  row.harness_session_id = "h1";
  in.agents.push_back(row);
  EXPECT_TRUE(only_card(in)->live);
  auto claimed = inputs_of({R"({"id":"b","status":"ready"})"});
  claimed.live_claims["b"] = "ada";
  EXPECT_TRUE(only_card(claimed)->claimed);
  EXPECT_EQ(only_card(claimed)->column, "In Progress");
}

// Of a repeated id the last position counts: "b" stands at 0 and 2 and gets 2, which leaves 0
// unused. Unlisted ids continue from the length of the list, 3, in the order of their creation
// text.
TEST(OrderMap, ListedIdsFirstThenByCreationText) {
  auto in = inputs_of({R"({"id":"c","created_at":"2024-05-01T10:00:00Z"})", R"({"id":7})",
                       R"({"id":"d","created_at":"2024-05-01T09:00:00+02:00"})", R"({"id":"e"})", R"({"id":"a"})",
                       R"({"id":"b"})"});
  in.order_ids = {"b", "a", "b"};
  const OrderMap& m = order_of(in);
  EXPECT_EQ(m.at("b"), 2u);
  EXPECT_EQ(m.at("a"), 1u);
  EXPECT_EQ(m.at("e"), 3u) << "no stamp sorts first among the unlisted";
  EXPECT_EQ(m.at("d"), 4u) << "stamps order by their text, not by the instant they name";
  EXPECT_EQ(m.at("c"), 5u);
  EXPECT_EQ(m.size(), 5u) << "a numeric id takes no position";
  // The same address comes back because the map is kept in the inputs' order cache. Whatever sets
  // order_ids must therefore run before the first order_of call, as later changes would not reach
  // the map.
  EXPECT_EQ(&order_of(in), &m) << "built once";
}

TEST(Orderings, CellsLanesAndNotes) {
  std::vector<Card> now(3);
  now[0].id = "x", now[0].order = 7;
  now[1].id = "y", now[1].order = kNoPosition;
  now[2].id = "z", now[2].order = 3;
  // Position 3 comes before 7, and a card with kNoPosition goes last.
  order_cell(now, "Now", {});
  EXPECT_EQ(ids_of(now), (std::vector<std::string>{"z", "x", "y"}));

  std::vector<Card> done(4);
  done[0].id = "a", done[1].id = "b", done[2].id = "c", done[3].id = "d";
  // Done ignores board positions and puts the newest completion first. The empty stamp of "b" and
  // the missing one of "d" both fall behind the dated cards and stay in the order they came.
  order_cell(done, "Done", {{"a", "2024-03-02"}, {"b", ""}, {"c", "2024-03-09"}});
  EXPECT_EQ(ids_of(done), (std::vector<std::string>{"c", "a", "b", "d"}));

  // Project lanes sort by key and the lane with the empty key goes last, although an empty string
  // would sort first as text.
  EXPECT_EQ(order_lanes(LanesBy::project, {{"web", "web"}, {"", "unscoped"}, {"api", "api"}}, {}),
            (std::vector<LaneHead>{{"api", "api"}, {"web", "web"}, {"", "unscoped"}}));
  // Epic lanes follow the board order: "m" has position 4 and leads, "u" has none and follows, and
  // the empty key again closes the list.
  EXPECT_EQ(order_lanes(LanesBy::epic, {{"", "no epic"}, {"u", "U"}, {"m", "M"}}, {{"m", 4}}),
            (std::vector<LaneHead>{{"m", "M"}, {"u", "U"}, {"", "no epic"}}));

  auto note = [](const char* name, std::optional<std::string> kind, std::optional<std::string> ts) {
    Note n;
    n.text = name;
    n.kind = std::move(kind);
    n.ts = std::move(ts);
    return n;
  };
  // G, C and A come first with rising stamps, a missing stamp counting as earliest. D, B, F and E
  // follow with falling stamps, the missing one last. Kinds are matched by exact case, so F with
  // "Comment" lands in the second part, although C with "comment" is in the first.
  auto notes = order_notes({note("A", "progress", "02"), note("B", "other", "05"), note("C", "comment", "01"),
                            note("D", std::nullopt, "09"), note("E", "other", std::nullopt), note("F", "Comment", "03"),
                            note("G", "reply", std::nullopt)});
  std::string order;
  for (const auto& n : notes) order += n.text;
  EXPECT_EQ(order, "GCADBFE");
}

// Rows with priority p2, no status and no completion land in the Next column, so n sets the size
// of that one cell. The ids differ, n0 up to n-1, so no two rows share an entry in the id maps.
Inputs many_nexts(std::size_t n) {
  Inputs in = inputs_of({});
  for (std::size_t i = 0; i < n; ++i)
    in.rows.push_back(js(R"({"id":"n)" + std::to_string(i) + R"(","priority":"p2","project":"web"})"));
  return in;
}

// Kanban shows at most 50 cards in Next and 20 in Done, while `total` keeps the full count, so 60
// and 25 are still reported. The list view lifts the cut, and a cell of exactly 50 loses nothing.
TEST(Board, KanbanCutsCellsAndListShowsAll) {
  auto in = many_nexts(60);
  // The days run from 01 to 25 and need the leading zero because stamps compare as text: i = 8
  // gives "09" and i = 9 gives "10". The last row, "d24", holds the 25th and so must head the Done
  // cell.
  for (int i = 0; i < 25; ++i)
    in.rows.push_back(js(R"({"id":"d)" + std::to_string(i) + R"(","project":"web","completed_at":"2024-01-)" +
                         (i < 9 ? "0" : "") + std::to_string(i + 1) + "\"}"));
  Board kanban = board(in, Query{});
  ASSERT_EQ(kanban.lanes.size(), 1u);
  const auto& cells = kanban.lanes[0].cells;
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(cells[2].column, "Next");
  EXPECT_EQ(cells[2].total, 60u);
  EXPECT_EQ(cells[2].cards.size(), 50u);
  EXPECT_EQ(cells[5].total, 25u);
  ASSERT_EQ(cells[5].cards.size(), 20u);
  EXPECT_EQ(cells[5].cards[0].id, "d24") << "newest completion first";
  Query list;
  list.view = View::list;
  EXPECT_EQ(board(in, list).lanes[0].cells[2].cards.size(), 60u);
  auto exact = many_nexts(50);
  EXPECT_EQ(board(exact, Query{}).lanes[0].cells[2].cards.size(), 50u);
}

// The scope keeps the cards of its projects plus those without a project. Project names compare by
// exact case, so "Web" falls outside the scope "web", and the status totals count just "a" and
// "c".
TEST(Board, ScopeQueryAllAndCounts) {
  auto in = inputs_of({R"({"id":"a","project":"web","status":"ready","priority":"p1","tags":["t1"]})",
                       R"({"id":"b","project":"Web","status":"ready"})", R"({"id":"c","status":"open"})",
                       R"({"id":"d","project":"api","priority":"p3"})"});
  in.scope.all = false;
  in.scope.projects = {"web"};
  Board b = board(in, Query{});
  ASSERT_EQ(b.lanes.size(), 2u);
  EXPECT_EQ(b.lanes[0].key, "web");
  EXPECT_EQ(b.lanes[1].key, "");
  EXPECT_EQ(b.lanes[1].title, "unscoped");
  EXPECT_EQ(b.scope, "web + unscoped");
  EXPECT_EQ(b.facets.projects, (std::vector<std::string>{"web"}));
  EXPECT_EQ(b.stats.statuses, (std::vector<StatusTotal>{{"open", 1}, {"ready", 1}}));
  Query all;
  all.all = true;
  EXPECT_EQ(board(in, all).lanes.size(), 4u) << "api, web, Web and unscoped";
  Query by_project;
  by_project.project = {"api"};
  Board only_api = board(in, by_project);
  ASSERT_EQ(only_api.lanes.size(), 1u) << "naming a project skips the scope";
  EXPECT_EQ(only_api.lanes[0].key, "api");
  // A status no card has removes the lanes but not the frame around them: the six column totals
  // remain, and the project facet is taken from the scoped cards before the query narrows them.
  Query nothing;
  nothing.status = {"none-such"};
  Board empty = board(in, nothing);
  EXPECT_TRUE(empty.lanes.empty());
  EXPECT_EQ(empty.stats.totals.size(), 6u);
  EXPECT_EQ(empty.facets.projects, (std::vector<std::string>{"web"})) << "facets come before the query";
  in.scope.projects.clear();
  EXPECT_EQ(board(in, Query{}).lanes.size(), 1u) << "an empty scope keeps only unscoped cards";
}

// A node heads an epic lane when some row names it as parent. "gone" is named by "k3" but has no
// row, so it yields neither a lane nor a parent title.
TEST(Board, EpicLanesAndChildCounts) {
  auto in = inputs_of({R"({"id":"E","title":"Epic"})", R"({"id":"k1","parent":"E"})",
                       R"({"id":"old","title":"Old","completed_at":"2024-01-01"})", R"({"id":"k2","parent":"old"})",
                       R"({"id":"k3","parent":"gone"})"});
  Query q;
  q.lanes = LanesBy::epic;
  Board b = board(in, q);
  std::vector<std::pair<std::string, std::string>> lanes;
  for (const auto& l : b.lanes) lanes.emplace_back(l.key, l.title);
  // "old" has a child, so it heads a lane of its own; its child sits under no open epic.
  EXPECT_EQ(lanes, (std::vector<std::pair<std::string, std::string>>{{"E", "Epic"}, {"old", "Old"}, {"", "no epic"}}));
  EXPECT_EQ(b.facets.epics, (std::vector<EpicRef>{{"E", "Epic"}, {"old", "Old"}}));
  // The indexes below follow the row order: 0 is "E", 1 is "k1" and 4 is "k3".
  const auto refs = board_refs(in);
  auto cards = all_cards(in, refs);
  EXPECT_EQ(cards[0].child_count, 1u);
  EXPECT_EQ(cards[1].parent_title, "Epic");
  EXPECT_EQ(cards[4].parent_title, std::nullopt);
}

// With `fatal` set the board has no lanes or totals even though a row is present. The reason is
// appended behind the gathered error lines, giving two here, and the flow is passed through
// unchanged.
TEST(Board, AFatalGivesTheReducedBoard) {
  Inputs in = inputs_of({R"({"id":"a"})"});
  in.errors = {"claim sweep failed; claims shown from graph status only"};
  in.fatal = "unreachable: no keeper";
  Board b = board(in, Query{});
  EXPECT_TRUE(b.lanes.empty());
  EXPECT_TRUE(b.stats.open.empty());
  EXPECT_TRUE(b.stats.totals.empty());
  EXPECT_EQ(b.errors.back(), "unreachable: no keeper");
  EXPECT_EQ(b.errors.size(), 2u);
  EXPECT_EQ(b.stats.flow, in.flow);
}

}  // namespace
}  // namespace jiv::backlog_model
