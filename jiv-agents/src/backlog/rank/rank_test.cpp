// The rank rewrite on rows in memory: each mode's arithmetic, the epic and lane
// scopes, the refusals, and the receipt's number form.

#include "backlog/rank/rank.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::rank_cli {
namespace {

using graph_store::Json;
using graph_store::Rows;

// Builds rows in the given order, so a test can address rows[0], all in project p. The rank is a
// Json value so that a test can store an int, a double, a string or null. No status, priority or
// parent is set; the expectations below place such rows in lane Next/p.
Rows lane(std::vector<std::pair<const char*, Json>> ranked) {
  Rows rows;
  for (auto& [id, rank] : ranked) rows.push_back(Json{{"id", id}, {"project", "p"}, {"rank", rank}});
  return rows;
}

// Everything one attempt leaves behind, including the rows after the change. The error text stays
// empty when ok is true.
struct Out {
  bool ok;
  std::string error;
  Receipt receipt;
  std::vector<std::string> notes;
  Rows rows;
};

// Takes the rows by value, so the mutator edits a copy and the caller's const rows serve the next
// case unchanged.
Out rank(Rows rows, RankArgs a) {
  Out o;
  // The mutator holds references to o.receipt and o.notes and is called at once, while o is alive.
  // It edits rows in place, which is why they are moved into o after the call and not before.
  auto r = rank_mutator(std::move(a), o.receipt, o.notes)(rows);
  o.ok = r.has_value();
  if (!r) o.error = r.error().message();
  o.rows = std::move(rows);
  return o;
}

RankArgs args(const char* id) {
  RankArgs a;
  a.task_id = id;
  return a;
}

// std::get throws std::bad_variant_access unless the receipt holds Ranked, so a refused rank fails
// the test here and cannot pass as 0.0.
double rank_written(const Out& o) { return std::get<Ranked>(o.receipt).rank; }

TEST(RankRewrite, EachModesArithmetic) {
  // The node ranked is ab-00000000 (rank 9, which is never one of its peers).
  const Rows rows = lane({{"ab-00000000", 9}, {"ab-00000001", 1}, {"ab-00000002", 2}, {"ab-00000005", 5.0},
                          {"ab-00000006", "3"}, {"ab-00000007", nullptr}});
  struct Case {
    const char* name;
    RankArgs a;
    double rank;
    std::string how;
  };
  // Every case starts from fresh args for ab-00000000 and then turns on its own mode, so no flag
  // leaks into the next case.
  auto with = [](auto set) {
    RankArgs a = args("ab-00000000");
    set(a);
    return a;
  };
  // The peers with a numeric rank are 1, 2 and 5. Top gives 1 - 1 = 0 and bottom 5 + 1 = 6; before
  // 2 is (1 + 2) / 2 = 1.5 and after 2 is (2 + 5) / 2 = 3.5. An anchor at an end steps one past
  // it. The string "3" and the null do not count: if "3" did, after 2 would give 2.5.
  const std::vector<Case> cases = {
      {"top", with([](RankArgs& a) { a.top = true; }), 0.0, "--top"},
      {"bottom", with([](RankArgs& a) { a.bottom = true; }), 6.0, "--bottom"},
      {"before 2", with([](RankArgs& a) { a.before = "ab-00000002"; }), 1.5, "--before ab-00000002"},
      {"after 2", with([](RankArgs& a) { a.after = "ab-00000002"; }), 3.5, "--after ab-00000002"},
      {"after 5", with([](RankArgs& a) { a.after = "ab-00000005"; }), 6.0, "--after ab-00000005"},
      {"before 1", with([](RankArgs& a) { a.before = "ab-00000001"; }), 0.0, "--before ab-00000001"},
  };
  for (const auto& c : cases) {
    Out o = rank(rows, c.a);
    ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
    const auto& r = std::get<Ranked>(o.receipt);
    EXPECT_DOUBLE_EQ(r.rank, c.rank) << c.name;
    EXPECT_EQ(r.how, c.how) << c.name;
    EXPECT_EQ(r.scope, "lane Next/p") << c.name;
    EXPECT_FALSE(r.epic_scoped);
    // The rank is stored as a float even when it is whole, as with 0.0 and 6.0, though some
    // neighbours hold integers.
    EXPECT_TRUE(o.rows[0]["rank"].is_number_float()) << c.name;
    EXPECT_DOUBLE_EQ(o.rows[0]["rank"].get<double>(), c.rank) << c.name;
    EXPECT_EQ(o.rows[1]["rank"], 1) << "no other row is renumbered";
  }
  // Alone in its lane: both ends are 0.
  Out alone = rank(lane({{"ab-00000000", 4}}), with([](RankArgs& a) { a.bottom = true; }));
  // The node's own rank 4 is not a peer, so there is no highest rank to step past; counting it
  // would give 5.
  EXPECT_DOUBLE_EQ(rank_written(alone), 0.0);
}

// A rank equal to the anchor's is no neighbour: the midpoint of 3 and 3 is 3 again, which would
// leave the node on the tie. After 3 finds nothing higher and gives 3 + 1 = 4; before 3 looks down
// to 1 and gives (1 + 3) / 2 = 2.
TEST(RankRewrite, TiesWithTheAnchorArePassedOver) {
  const Rows rows = lane({{"ab-00000000", nullptr}, {"ab-00000001", 3}, {"ab-00000002", 3}, {"ab-00000003", 1}});
  RankArgs after = args("ab-00000000");
  after.after = "ab-00000001";
  EXPECT_DOUBLE_EQ(rank_written(rank(rows, after)), 4.0);
  RankArgs before = args("ab-00000000");
  before.before = "ab-00000002";
  EXPECT_DOUBLE_EQ(rank_written(rank(rows, before)), 2.0);
}

TEST(RankRewrite, AChildIsRankedAmongItsEpicsChildren) {
  Rows rows = {
      Json::parse(R"({"id":"ab-e0000001","type":"epic","status":"ready","priority":"p2","project":"p"})"),
      Json::parse(R"({"id":"ab-c0000001","parent":"ab-e0000001","project":"p","rank":10})"),
      Json::parse(R"({"id":"ab-c0000002","parent":"ab-e0000001","project":"p","rank":20})"),
      Json::parse(R"({"id":"ab-00000003","project":"p","rank":1})"),  // loose, in the same lane
  };
  // The other child's 10 gives 10 - 1 = 9. If the loose row's rank 1 were a peer, the result would
  // be 0, so 9 shows that the epic narrows the scope.
  RankArgs top = args("ab-c0000002");
  top.top = true;
  Out o = rank(rows, top);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_DOUBLE_EQ(rank_written(o), 9.0);
  EXPECT_EQ(std::get<Ranked>(o.receipt).scope, "epic ab-e0000001");
  EXPECT_TRUE(std::get<Ranked>(o.receipt).epic_scoped);
  // An anchor must lie in the node's own scope; sharing the lane is not enough when the node is a
  // child of a live epic.
  RankArgs loose_anchor = args("ab-c0000002");
  loose_anchor.before = "ab-00000003";
  EXPECT_EQ(rank(rows, loose_anchor).error,
            "Error: cross-epic rank rejected: ab-c0000002 is a child of ab-e0000001 but anchor ab-00000003 is loose. "
            "Child rank is scoped to its live epic.");
  // A loose node that asks for the child scope is refused, not quietly ranked in its lane.
  RankArgs within = args("ab-00000003");
  within.within_epic = true;
  within.top = true;
  EXPECT_EQ(rank(rows, within).error,
            "Error: --within-epic refused: ab-00000003 has no live epic parent. Child ranking needs a live epic; loose "
            "nodes and epic containers keep the (column, project) lane scope.");
  // A clear keeps the key as null and names the board lane, epic or not.
  RankArgs clear = args("ab-c0000001");
  clear.clear = true;
  Out cleared = rank(rows, clear);
  ASSERT_TRUE(cleared.ok);
  // On a non-const row, operator[] would insert a missing key as null, so contains must come first
  // to tell a kept null from an erased key.
  EXPECT_TRUE(cleared.rows[1].contains("rank") && cleared.rows[1]["rank"].is_null());
  EXPECT_EQ(std::get<Cleared>(cleared.receipt).lane, "Next/p");
}

// Against ab-00000000, ab-00000001 differs in project and ab-00000010 in column. The rank "2" of
// ab-00000002 is a string and so counts as unranked, although it reads as a number.
TEST(RankRewrite, Refusals) {
  const Rows rows = {
      Json::parse(R"({"id":"ab-00000000","project":"p"})"),
      Json::parse(R"({"id":"ab-00000001","project":"q","rank":1})"),
      Json::parse(R"({"id":"ab-00000002","project":"p","rank":"2"})"),
      Json::parse(R"({"id":"ab-0000ff01","project":"p"})"),
      Json::parse(R"({"id":"ab-0000ff02","project":"p"})"),
      Json::parse(R"({"id":"ab-00000010","project":"p","priority":"p1","rank":3})"),
  };
  struct Case {
    const char* id;
    std::optional<std::string> before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ab-00009999", std::nullopt, "Error: feature ab-00009999 not found"},
      {"ab-00000000", "ab-00009999", "Error: anchor ab-00009999 not found"},
      {"ab-00000000", "ab-00000000", "Error: cannot rank a node relative to itself"},
      {"ab-00000000", "ab-00000001",
       "Error: cross-lane rank rejected: ab-00000000 is in Next/p but anchor ab-00000001 is in Next/q. Rank is scoped "
       "per (column, project) lane."},
      // Same project, another column: a p1 node stands in "Now".
      {"ab-00000000", "ab-00000010",
       "Error: cross-lane rank rejected: ab-00000000 is in Next/p but anchor ab-00000010 is in Now/p. Rank is scoped "
       "per (column, project) lane."},
      {"ab-00000000", "ab-00000002",
       "Error: anchor ab-00000002 is unranked; rank it first (e.g. `jiv backlog rank ab-00000002 --top`) or use "
       "--top/--bottom."},
  };
  for (const auto& c : cases) {
    RankArgs a = args(c.id);
    // A case without an anchor uses --top, so the lookup of the node itself is what fails.
    if (c.before) a.before = c.before;
    else a.top = true;
    Out o = rank(rows, a);
    EXPECT_FALSE(o.ok) << c.error;
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.rows, rows) << "a refusal changes nothing";
  }
  // An ambiguous short id is noted, then not found.
  RankArgs amb = args("ab-0000ff");
  // The short id begins both ab-0000ff01 and ab-0000ff02, so it selects neither. The error reads
  // the same as for an id that matches nothing; the note is what tells the two apart.
  amb.top = true;
  Out o = rank(rows, amb);
  EXPECT_EQ(o.error, "Error: feature ab-0000ff not found");
  ASSERT_EQ(o.notes.size(), 1u);
  EXPECT_NE(o.notes[0].find("ab-0000ff01"), std::string::npos) << o.notes[0];
}

TEST(FormatRank, IntegralExtremeAndShortest) {
  // Whole values keep a trailing .0. Plain digits reach down to 1e-4, while 1e-05 and 1e16 take an
  // exponent with a sign and two digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5e16, "1.5e+16"}, {1e-05, "1e-05"}, {3.0, "3.0"},   {-1.0, "-1.0"},    {0.0, "0.0"},
      {0.5, "0.5"},        {2.75, "2.75"},   {1e16, "1e+16"}, {-2.5e-7, "-2.5e-07"}, {1e-4, "0.0001"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(format_rank(x), text) << x;
}

}  // namespace
}  // namespace jiv::backlog::rank_cli

namespace jiv::backlog::rank_cli {
namespace {

// The first note is taken before the config file is written and the later ones after it, so this
// order must stay: once the drain is enabled, the reason changes from the drain to the missing
// missions.
TEST(DispatchNote, SaysWhyNoDispatcherTakesTheNode) {
  jiv::graph_test::seed({Json::parse(R"({"id":"ab-00000001","title":"One","parent":"ab-00000002"})"),
                         Json::parse(R"({"id":"ab-00000002","title":"Two"})"),
                         Json::parse(R"({"id":"ab-00000003","title":"Three","parent":""})"),
                         Json::parse(R"({"id":"ab-00000004","title":"Four","parent":"ab-00000002",
                                         "archived_at":"2026-01-01T00:00:00+00:00"})")});
  const auto graph = jiv::graph_test::graph();
  // No drain configured: the default leaves it disabled.
  EXPECT_EQ(dispatch_note("ab-00000001", graph),
            "no live dispatcher will take it (the drain is disabled in config; 0 active missions); Enable it: jiv "
            "config set active_backlog.enabled true");
  jiv::testing::write_file(jiv::testing::tree() / "home/.jiv/config.toml",
                           "[active_backlog]\nenabled = true\ninterval = \"5m\"\n");
  struct Case {
    const char* id;
    std::string note;
  };
  // The hint offers the node's parent id as the epic, even though the row of ab-00000002 carries
  // no type. That node has no parent itself, so it gets the general hint.
  const std::vector<Case> cases = {
      {"ab-00000001",
       "no live dispatcher will take it (no resolved active missions); Activate its epic: jiv backlog advance --epic "
       "ab-00000002"},
      {"ab-00000003", "no live dispatcher will take it (no resolved active missions); Activate its epic: jiv backlog "
                      "advance --epic "},
      // An archived node is not found by the hint.
      {"ab-00000004", "no live dispatcher will take it (no resolved active missions); no epic to activate (missions "
                      "are activated per epic with jiv backlog advance --epic <epic-id>)"},
      {"ab-00000002", "no live dispatcher will take it (no resolved active missions); no epic to activate (missions "
                      "are activated per epic with jiv backlog advance --epic <epic-id>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_note(c.id, graph), c.note) << c.id;
  // A store that cannot be read becomes the note's text.
  const auto bad = jiv::testing::tree() / "not-a-dir" / "graph.json";
  // A plain file stands where the graph's directory would be, so graph.json below it cannot be
  // opened.
  jiv::testing::write_file(bad.parent_path(), "a file");
  auto unreadable = dispatch_note("ab-00000001", bad);
  ASSERT_TRUE(unreadable);
  // Searching backwards from position 0 is a starts-with test; the text in parentheses depends on
  // the read failure and is left open.
  EXPECT_EQ(unreadable->rfind("dispatcher scope unavailable (", 0), 0u) << *unreadable;
}

}  // namespace
}  // namespace jiv::backlog::rank_cli
