// The lineup over one table of inputs: in-flight rows matched to their agents
// by session, worker or node, queued ids on deck with the route label, a queued
// id already in flight, missing board nodes and registries, and the table's
// cells, escapes and cut.
#include "checkin/readers/lineup.h"

#include <gtest/gtest.h>

namespace jiv::lead_checkin_lineup::lineup_testing {
namespace {

// Expects the text of a JSON array, whose elements become the vector.
std::vector<Json> list(const char* text) {
  Json v = Json::parse(text);
  return std::vector<Json>(v.begin(), v.end());
}

// One set of rows runs with and without a registry. Only the harness/model column of the in-flight
// rows may differ between the two.
TEST(CheckinLineup, RowsInFlightThenOnDeck) {
  const Json board = Json::parse(R"([
      {"id":"x-0001","title":"Fix a|b","difficulty":"hard","pr_number":123,"priority":"p1"},
      {"id":"x-0002","title":"Two","difficulty":"easy"},
      {"id":"x-0003","title":"Three","priority":"p2"},
      {"id":"x-0004","title":"Four","difficulty":"easy","priority":"p0"}])");
  // x-0002 has two entries on purpose: w1 comes first but matches by node alone, while w2 matches
  // by session and must be picked. The empty model of w3 has to give a dash.
  const auto registry = list(R"([
      {"name":"w1","node":"x-0002","session_id":"s-other","harness":"codex","model":"gpt"},
      {"name":"w2","node":"x-0002","harness_session_id":"s-2","harness":"claude","model":"opus"},
      {"name":"w3","node":"x-0001","harness":"claude","model":""},
      {"name":"w4","node":"x-0005","harness":"codex","model":"gpt"}])");
  // x-0001 carries 99 against the board's 123, to show that the board wins. x-0005 is not on the
  // board, so its own 7 is used, and its unknown worker forces the match by node. The last row has
  // no id and must still be listed.
  const auto in_flight = list(R"([
      {"id":"x-0001","worker":"w3","status":"in_progress","pr_number":99},
      {"id":"x-0002","session":"s-2","status":"in_review"},
      {"id":"x-0005","worker":"nobody","status":"ready","pr_number":7},
      {"status":"odd"}])");
  std::vector<std::pair<std::string, std::string>> probed;
  // Records each question before answering, so that the test can check which queued nodes asked at
  // all. Priority "p0" gets no label.
  RouteProbe probe = [&](std::string_view d, std::string_view p) -> std::optional<std::string> {
    probed.emplace_back(d, p);
    if (p == "p0") return std::nullopt;
    return "codex/gpt-" + std::string(d);
  };
  struct Case {
    const char* what;
    std::optional<std::vector<Json>> registry;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> head = {"lineup:", "| node | title | difficulty | PR | harness/model | status |",
                                         "|---|---|---|---|---|---|"};
  // Three ways to end with a dash for the model: x-0003 has no difficulty, x-0002b is not on the
  // board, and x-0004 asks but gets no label. The id x-0002b also shows that ids are compared
  // whole, since x-0002 is in flight.
  const std::vector<std::string> on_deck = {"| x-0003 | Three | - | - | - | on deck |",
                                            "| x-0002b | - | - | - | - | on deck |",
                                            "| x-0004 | Four | easy | - | - | on deck |"};
  const Case cases[] = {
      {"with the registry", registry,
       {"| x-0001 | Fix a\\|b | hard | 123 | - | in_progress |", "| x-0002 | Two | easy | - | claude/opus | in_review |",
        "| x-0005 | - | - | 7 | codex/gpt | ready |", "| - | - | - | - | - | odd |"}},
      {"without it", std::nullopt,
       {"| x-0001 | Fix a\\|b | hard | 123 | - | in_progress |", "| x-0002 | Two | easy | - | - | in_review |",
        "| x-0005 | - | - | 7 | - | ready |", "| - | - | - | - | - | odd |"}},
  };
  for (const auto& c : cases) {
    // The log is shared by both cases, so without this the second would also see the first one's
    // question.
    probed.clear();
    // x-0002 is queued as well as in flight and must appear once, among the in-flight rows.
    auto rows = lineup_rows(in_flight, {"x-0002", "x-0003", "x-0002b", "x-0004"}, board, c.registry, probe);
    std::vector<std::string> want = head;
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.insert(want.end(), on_deck.begin(), on_deck.end());
    EXPECT_EQ(render_lineup(rows), want) << c.what;
    // Only a queued node with a difficulty asks the probe.
    EXPECT_EQ(probed, (std::vector<std::pair<std::string, std::string>>{{"easy", "p0"}})) << c.what;
    // Checked on the rows and not the table: the number stays a number, and a missing id stays
    // null instead of turning into empty text.
    EXPECT_EQ(rows[0]["pr"], 123);
    EXPECT_TRUE(rows[3]["node"].is_null());
  }
}

TEST(CheckinLineup, AQueuedNodeWithARouteLabel) {
  const Json board = Json::parse(R"([{"id":"x-0002","title":"Two","difficulty":"easy"}])");
  auto rows = lineup_rows({}, {"x-0002"}, board, std::nullopt,
                          [](std::string_view d, std::string_view p) -> std::optional<std::string> {
                            // The brackets make the priority visible: "codex/gpt-easy[]" shows
                            // that a node without one reaches the probe with empty text.
                            return "codex/gpt-" + std::string(d) + "[" + std::string(p) + "]";
                          });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(),
            R"({"node":"x-0002","title":"Two","difficulty":"easy","pr":null,"model":"codex/gpt-easy[]","status":"on deck"})");
}

TEST(CheckinLineup, TheTableShowsTwentyFiveRowsAndCutsTheRest) {
  // No rows, exactly the limit, and five past it.
  for (std::size_t n : {0u, 25u, 30u}) {
    std::vector<std::string> queue;
    for (std::size_t i = 0; i < n; ++i) queue.push_back("x-" + std::to_string(1000 + i));
    // A null probe works here because the ids are not on the empty board and so have no difficulty
    // to ask about.
    auto lines = render_lineup(lineup_rows({}, queue, Json::array(), std::nullopt, nullptr));
    const std::size_t shown = n > 25 ? 25 : n;
    // Three heading lines, the shown rows and a cut line only past the limit: 3, 28 and 29 lines.
    ASSERT_EQ(lines.size(), 3 + shown + (n > 25 ? 1 : 0)) << n;
    if (n > 25) {
      EXPECT_EQ(lines.back(), "  ... 5 more rows cut");
    }
  }
}

}  // namespace
}  // namespace jiv::lead_checkin_lineup::lineup_testing
