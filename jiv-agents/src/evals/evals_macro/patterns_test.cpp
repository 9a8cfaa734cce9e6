// The leaderboard, suspects and drill-down over rows built from events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "evals/evals_macro/patterns.h"

namespace jiv::evals_macro {
namespace {

Json pjson(const char* text) { return Json::parse(text); }

// Minute 61 becomes 01:01; the text is a real time of day only below 1440.
std::string stamp(int minute) { return fmt::format("2025-05-01T{:02}:{:02}:00Z", minute / 60, minute % 60); }

// One event: "type:verdict", its session ("" for none); events are dated a
// minute apart in the order listed.
struct Ev {
  const char* pattern;
  const char* session;
};

std::vector<Row> rows_of(const std::vector<Ev>& evs) {
  std::vector<Row> rows;
  int minute = 0;
  for (const auto& e : evs) {
    // A pattern needs its colon. Without one, the whole text would become both the type and the
    // verdict.
    const std::string p = e.pattern;
    const auto colon = p.find(':');
    // The minute is raised first, so the first event is dated 00:01 and event number n minute n.
    Json event = {{"type", p.substr(0, colon)}, {"ts", stamp(++minute)}, {"data", {{"verdict", p.substr(colon + 1)}}}};
    // An event without a session gets no node either, so it adds to neither set of its
    // accumulator.
    if (*e.session != '\0') {
      event["session_id"] = e.session;
      event["node_id"] = std::string("n-") + e.session;
    }
    rows.push_back(row_of(event));
  }
  // The stamps rise with the list, so sorting changes nothing and row i is event i; tests that
  // edit rows by index rely on this.
  return ordered(std::move(rows));
}

// Each expected lift is the share of hit sessions preceded, over the key's share of keyed rows. In
// the window cases w:near is 2 of 6 rows and precedes both hits, so 1/(2/6) = 3.0. For p:q it is
// 1/(2/5) = 2.5, and its count of 3 comes from the row in A that lies before two hits. In the case
// capped at three, c:4 ties with the others on lift and sessions and drops out as the last by
// pattern.
TEST(MacroPatterns, SuspectsOfATarget) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::uint64_t window;
    bool all;
    const char* expected;
  } cases[] = {
      {"the worked example: 10 keyed rows, hits in 2 sessions",
       {{"d:timeout", "A"}, {"t:hit", "A"}, {"d:timeout", "B"}, {"t:hit", "B"}, {"o:x", ""}, {"o:x", ""},
        {"o:x", ""}, {"o:x", ""}, {"o:x", ""}, {"o:x", ""}},
       20, false, R"([{"pattern":"d:timeout","sessions":2,"count":2,"lift":5.0}])"},
      {"a precursor of one session only is none, however often",
       {{"x:y", "A"}, {"x:y", "A"}, {"x:y", "A"}, {"t:hit", "A"}, {"t:hit", "B"}}, 20, false, "[]"},
      {"hits at the first position have nothing before them",
       {{"t:hit", "A"}, {"x:y", "A"}, {"t:hit", "B"}, {"x:y", "B"}}, 20, false, "[]"},
      {"a window of 1 sees only the row just before",
       {{"w:far", "A"}, {"w:near", "A"}, {"t:hit", "A"}, {"w:far", "B"}, {"w:near", "B"}, {"t:hit", "B"}}, 1, false,
       R"([{"pattern":"w:near","sessions":2,"count":2,"lift":3.0}])"},
      {"equal lifts and sessions by pattern",
       {{"w:far", "A"}, {"w:near", "A"}, {"t:hit", "A"}, {"w:far", "B"}, {"w:near", "B"}, {"t:hit", "B"}}, 2, false,
       R"([{"pattern":"w:far","sessions":2,"count":2,"lift":3.0},{"pattern":"w:near","sessions":2,"count":2,"lift":3.0}])"},
      {"a row before two hits counts for each, the target never",
       {{"p:q", "A"}, {"t:hit", "A"}, {"t:hit", "A"}, {"p:q", "B"}, {"t:hit", "B"}}, 20, false,
       R"([{"pattern":"p:q","sessions":2,"count":3,"lift":2.5}])"},
      {"benign precursors only with all",
       {{"d:pass", "A"}, {"t:hit", "A"}, {"d:pass", "B"}, {"t:hit", "B"}}, 20, false, "[]"},
      {"benign precursors with all",
       {{"d:pass", "A"}, {"t:hit", "A"}, {"d:pass", "B"}, {"t:hit", "B"}}, 20, true,
       R"([{"pattern":"d:pass","sessions":2,"count":2,"lift":2.0}])"},
      {"at most three, lift rounded to 4 decimals: (2/3)/(2/11)",
       {{"c:4", "A"}, {"c:3", "A"}, {"c:2", "A"}, {"c:1", "A"}, {"t:hit", "A"},
        {"c:4", "B"}, {"c:3", "B"}, {"c:2", "B"}, {"c:1", "B"}, {"t:hit", "B"}, {"t:hit", "C"}},
       20, false,
       R"([{"pattern":"c:1","sessions":2,"count":2,"lift":3.6667},{"pattern":"c:2","sessions":2,"count":2,"lift":3.6667},
           {"pattern":"c:3","sessions":2,"count":2,"lift":3.6667}])"},
      {"no session at all: no suspects", {{"d:x", ""}, {"t:hit", ""}, {"d:x", ""}, {"t:hit", ""}}, 20, false, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Row> rows = rows_of(c.events);
    const SessionIndex index = session_index(rows);
    // This overload counts the base rates itself, so the `all` switch decides both which rows are
    // keyed and which can be suspects.
    EXPECT_EQ(Json(suspects_for_pattern(rows, index, "t:hit", c.window, c.all)), pjson(c.expected));
  }
}

// The three m:many rows without a session can precede no hit, but they still raise the base rate:
// 6 of 11 rows instead of 3. This pushes m:many below f:few although it precedes every hit
// session.
TEST(MacroPatterns, LiftRanksBeforeSessions) {
  // f:few comes before hits in 2 of 3 sessions but is rare; m:many in all 3 but common
  const std::vector<Row> rows = rows_of({{"f:few", "A"}, {"m:many", "A"}, {"t:hit", "A"}, {"f:few", "B"},
                                         {"m:many", "B"}, {"t:hit", "B"}, {"m:many", "C"}, {"t:hit", "C"},
                                         {"m:many", ""}, {"m:many", ""}, {"m:many", ""}});
  // N = 11: f:few (2/3)/(2/11) = 3.6667, m:many (3/3)/(6/11) = 1.8333
  EXPECT_EQ(Json(suspects_for_pattern(rows, session_index(rows), "t:hit", 20, false)),
            pjson(R"([{"pattern":"f:few","sessions":2,"count":2,"lift":3.6667},
                      {"pattern":"m:many","sessions":3,"count":3,"lift":1.8333}])"));
}

TEST(MacroPatterns, LeaderboardAndEntries) {
  std::vector<Row> rows = rows_of({{"a:x", "S1"}, {"b:y", ""}, {"a:x", "S2"}, {"a:x", ""}, {"b:y", "S1"},
                                   {"termination:idle", "S3"}, {"d:pass", "S1"}});
  const Leaderboard board = build_leaderboard(rows, false);
  // d:pass is missing because it is benign and `all` is off. a:x leads with two sessions; b:y and
  // the termination pattern have one each, so the count of 2 against 1 decides.
  ASSERT_EQ(label_list(board), (std::vector<std::string>{"a:x", "b:y", "termination:idle"}));
  const SessionIndex index = session_index(rows);
  // Comparing the dumped text also checks the order in which entry_json writes its members. The
  // third a:x has no session, so it counts as unassigned and adds no node. The suspects are empty
  // since a:x opens both of its sessions.
  EXPECT_EQ(entry_json(board[0], rows, index, 20, false).dump(),
            R"({"pattern":"a:x","count":3,"sessions":2,"nodes":2,"unassigned":1,"first_seen":"2025-05-01T00:01:00Z",)"
            R"("last_seen":"2025-05-01T00:04:00Z","suspects":[]})");
  // a:x does come before b:y in S1, but one session is too few for a suspect.
  EXPECT_EQ(entry_json(board[1], rows, index, 20, false).dump(),
            R"({"pattern":"b:y","count":2,"sessions":1,"nodes":1,"unassigned":1,"first_seen":"2025-05-01T00:02:00Z",)"
            R"("last_seen":"2025-05-01T00:05:00Z","suspects":[]})");
  // With `all` on, d:pass joins. It equals termination:idle in sessions and count, so the
  // termination rule puts it last, although its label sorts first.
  EXPECT_EQ(label_list(build_leaderboard(rows, true)),
            (std::vector<std::string>{"a:x", "b:y", "termination:idle", "d:pass"}));
  // a termination pattern first among equals, whatever its bytes
  rows = rows_of({{"a:x", "S1"}, {"termination:idle", "S2"}});
  EXPECT_EQ(label_list(build_leaderboard(rows, false)), (std::vector<std::string>{"termination:idle", "a:x"}));
}

TEST(MacroPatterns, DrilldownNewestHitsWithTheirChains) {
  // seven hits: A at 2, 6, 10; B at 4, 8, 12; C at 14; each after a pre:x row
  std::vector<Ev> evs;
  for (const char* s : {"A", "B", "A", "B", "A", "B", "C"}) {
    evs.push_back({"pre:x", s});
    evs.push_back({"t:hit", s});
  }
  // This hit has no session: it raises the count to 8 and is the one unassigned, but the
  // drill-down cannot show it.
  evs.push_back({"t:hit", ""});
  const std::vector<Row> rows = rows_of(evs);
  const SessionIndex index = session_index(rows);
  const Leaderboard board = build_leaderboard(rows, false);
  const Json d = drilldown(rows, index, board, "t:hit", 20, false);
  EXPECT_EQ(d.at("count"), 8);
  EXPECT_EQ(d.at("unassigned"), 1);
  std::vector<std::string> shown;
  std::vector<std::size_t> chains;
  for (const Json& s : d.at("sessions")) {
    // Characters 14 and 15 of the stamp are its minute, which equals the event's number in the
    // list.
    shown.push_back(s.at("session_id").get<std::string>() + "@" + s.at("ts").get<std::string>().substr(14, 2));
    chains.push_back(s.at("chain").size());
    EXPECT_EQ(s.at("chain").back().at("ts"), s.at("ts"));
    EXPECT_EQ(s.at("chain").back().at("label"), "hit");
  }
  // Seven hits have a session and five are shown, so the two oldest, A at 2 and B at 4, are cut.
  EXPECT_EQ(shown, (std::vector<std::string>{"C@14", "B@12", "A@10", "B@08", "A@06"}));
  // A chain holds the session's rows up to the hit and the hit itself: C has 2 rows, B at 12 has
  // all 6 of its session, and B at 8 has 4.
  EXPECT_EQ(chains, (std::vector<std::size_t>{2, 6, 6, 4, 4}));
  // every earlier row of a session counts before each later hit: A and B 1 + 2 + 3, C 1;
  // N = 15 keyed rows, 7 of them pre:x, in all 3 hit sessions
  EXPECT_EQ(d.at("suspects"), pjson(R"([{"pattern":"pre:x","sessions":3,"count":13,"lift":2.1429}])"));

  // a window of 1: at most two items
  const Json narrow = drilldown(rows, index, board, "t:hit", 1, false);
  for (const Json& s : narrow.at("sessions")) EXPECT_LE(s.at("chain").size(), 2u);
}

TEST(MacroPatterns, DrilldownObject) {
  std::vector<Row> rows = rows_of({{"pre:x", "A"}, {"mid:y", "A"}, {"t:hit", "A"}});
  // The rows are edited before the index and the board are built, so both see the changed rows.
  // The absent type, label and node must appear as null members instead of being left out.
  rows[1].type.reset();  // a chain row without a type
  rows[1].label.reset();
  rows[2].node.reset();
  const SessionIndex index = session_index(rows);
  const Leaderboard board = build_leaderboard(rows, false);
  // pre:x comes before the hit, but in one session only, so the suspects stay empty.
  EXPECT_EQ(drilldown(rows, index, board, "t:hit", 20, false).dump(),
            R"({"pattern":"t:hit","count":1,"unassigned":0,"sessions":[{"session_id":"A","node_id":null,)"
            R"("ts":"2025-05-01T00:03:00Z","chain":[{"ts":"2025-05-01T00:01:00Z","type":"pre","label":"x"},)"
            R"({"ts":"2025-05-01T00:02:00Z","type":null,"label":null},)"
            R"({"ts":"2025-05-01T00:03:00Z","type":"t","label":"hit"}]}],"suspects":[]})");
  // An unknown topic gives the complete object with zero counts and empty lists, not an error.
  EXPECT_EQ(drilldown(rows, index, board, "zz:top", 20, false).dump(),
            R"({"pattern":"zz:top","count":0,"unassigned":0,"sessions":[],"suspects":[]})");
}

}  // namespace
}  // namespace jiv::evals_macro
