/*
 * Drives the epic cap with small hand-built backlogs and compares complete answers, the full
 * refusal text included. Many cases start from one shared set of rows and derive the rows after
 * the write by replacing or appending a node, so the difference between the two sets is the write
 * being judged. The quick check on moved rows is held against the full check, since a wrong pass
 * there would skip the count. The settings cases write real config files under the test tree.
 */
#include "backlog/gates/epic_cap.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::epic_cap {
namespace {

Json row(const std::string& text) { return Json::parse(text); }

Json epic(const std::string& id, const std::string& title = "Small epic") {
  return Json{{"id", id}, {"type", "epic"}, {"title", title}, {"status", "in_progress"}};
}

// Carries no type, so the node is no epic until as_epic makes it one. The default status counts as
// open.
Json child(const std::string& id, const std::string& parent, const std::string& status = "ready") {
  return Json{{"id", id}, {"parent", parent}, {"status", status}, {"title", "Child " + id}};
}

// Changes the type and nothing else, so a case can turn on the type alone.
Json as_epic(Json r) {
  r["type"] = "epic";
  return r;
}

Json done(Json r) {
  r["status"] = "done";
  r["completed_at"] = "2026-01-01T00:00:00Z";
  return r;
}

// Spells the expected text out in full, so a change of the gate's wording has to be made here too.
// `children` is the joined list of new children, while `count` is what the epic would hold after
// the write, old children included: n4 added to three open ones gives 4.
std::string refusal(const std::string& children, const std::string& epic, const std::string& title, int count,
                    int cap) {
  return "epic cap: refusing to add " + children + " under epic '" + epic + "' ('" + title + "'): it would hold " +
         std::to_string(count) + " open children and the cap is " + std::to_string(cap) +
         " (config backlog.epic_max_open_children). An epic stays small enough to finish, so new work starts a new "
         "epic. Next: jiv backlog idea \"EPIC: <theme>\" --type epic --difficulty <low|medium|high>, then point this "
         "write at the new epic id. If a lead leads '" +
         epic +
         "', it adds the new epic to its own team: jiv agents org promote <its handle> --scope <each epic it holds> "
         "--scope '<new-epic-id>'. That works for an epic the lead's own session created. Any other epic needs an "
         "attended shell or a team that contains both.";
}

// An epic E with open children c1..c3 and a done child d4, and an epic F with one child.
Rows three_open() {
  return {epic("E"), child("c1", "E"), child("c2", "E"), child("c3", "E"), done(child("d4", "E")), epic("F"),
          child("f1", "F")};
}

// Gives the rows after a write of `r`: a row with the same id is replaced whole and keeps its
// place, and a new id goes at the end. The rows come by value, so the caller's before set stays as
// it was.
Rows with(Rows rows, const Json& r) {
  for (auto& x : rows)
    if (x["id"] == r["id"]) {
      x = r;
      return rows;
    }
  rows.push_back(r);
  return rows;
}

TEST(EpicCap, EdgeCases) {
  // Already over a cap of 3, to show that the gate judges what a write adds and not the total
  // alone. A new title on c2 passes, while reopening d6 makes six and is refused.
  Rows five_open = {epic("E"), child("c1", "E"), child("c2", "E"), child("c3", "E"), child("c4", "E"),
                    child("c5", "E"), done(child("d6", "E"))};
  Json retitled = child("c2", "E");
  retitled["title"] = "Renamed";
  // Moving f1 from F to E counts as new for E. With F closed in the same write the move passes,
  // though E then holds four open children under a cap of 3.
  Json closed_f = done(epic("F"));
  // An empty `refusal` means the write passes. Where t becomes an epic, u and v do not change
  // themselves, yet both are new for t: two open children against a cap of 1. Where both E and F
  // gain children, E's single one fits the cap of 1 and F's two do not, so F is named, with b
  // before a as the rows have them.
  struct Case {
    const char* name;
    Rows before, after;
    std::optional<std::uint64_t> cap;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a fourth open child through a new node", three_open(), with(three_open(), child("n4", "E")), 3,
       refusal("n4", "E", "Small epic", 4, 3)},
      {"the third open child passes", with(three_open(), done(child("c3", "E"))), three_open(), 3, std::nullopt},
      {"a count equal to the cap passes", three_open(), with(three_open(), child("n4", "E")), 4, std::nullopt},
      {"an epic over its cap takes a title change", five_open, with(five_open, retitled), 3, std::nullopt},
      {"an epic over its cap refuses a reopened child", five_open, with(five_open, child("d6", "E")), 3,
       refusal("d6", "E", "Small epic", 6, 3)},
      {"a deferred child does not count", three_open(), with(three_open(), child("n4", "E", "deferred")), 3,
       std::nullopt},
      {"undeferring a child makes it new", with(three_open(), child("n4", "E", "deferred")),
       with(three_open(), child("n4", "E")), 3, refusal("n4", "E", "Small epic", 4, 3)},
      {"a child deferred for later does not count either", three_open(),
       with(three_open(), row(R"({"id":"n4","parent":"E","status":"deferred","deferred_kind":"later"})")), 3,
       std::nullopt},
      {"a move from epic F to E is new for E", three_open(), with(three_open(), child("f1", "E")), 3,
       refusal("f1", "E", "Small epic", 4, 3)},
      {"a move out of a parent closed in the same write is not", three_open(),
       with(with(three_open(), child("f1", "E")), closed_f), 3, std::nullopt},
      {"a parent that is not an epic is not checked", {epic("E"), child("t", "E"), child("u", "t")},
       {epic("E"), child("t", "E"), child("u", "t"), child("v", "t")}, 1, std::nullopt},
      {"a node that becomes an epic makes its children new", {child("t", "x"), child("u", "t"), child("v", "t")},
       {as_epic(child("t", "x")), child("u", "t"), child("v", "t")}, 1,
       refusal("u, v", "t", "Child t", 2, 1)},
      {"a self-parented row is ignored", {epic("E")}, {row(R"({"id":"E","type":"epic","parent":"E"})")}, 1,
       std::nullopt},
      {"a self-parented epic is not its own child", {row(R"({"id":"E","type":"epic","parent":"E"})")},
       {row(R"({"id":"E","type":"epic","parent":"E"})"), child("a", "E")}, 1, std::nullopt},
      {"no cap refuses nothing", three_open(), with(three_open(), child("n4", "E")), std::nullopt, std::nullopt},
      {"the first epic over its cap is named, with its new children in row order",
       {epic("F", "The F epic"), epic("E")},
       {epic("F", "The F epic"), epic("E"), child("e1", "E"), child("b", "F"), child("a", "F")}, 1,
       refusal("b, a", "F", "The F epic", 2, 1)},
      {"a long epic title is cut at eighty characters", {epic("E", std::string(90, 't'))},
       {epic("E", std::string(90, 't')), child("a", "E"), child("b", "E")}, 1,
       refusal("a, b", "E", std::string(80, 't'), 2, 1)},
      {"an epic without a text title", {row(R"({"id":"E","type":"epic"})")},
       {row(R"({"id":"E","type":"epic"})"), child("a", "E"), child("b", "E")}, 1, refusal("a, b", "E", "", 2, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(enforce(c.before, c.after, c.cap), c.refusal) << c.name;
}

// Every write the fast path lets through unjudged must pass the whole check too.
TEST(EpicCap, MovedRowsThatCannotTripPassTheWholeCheck) {
  // Title and details have no part in whether a child is open or which epic holds it, so these two
  // edits can skip the count.
  Json retitled = child("c2", "E");
  retitled["title"] = "Renamed";
  Json noted = child("c1", "E");
  noted["details"] = "more prose";
  // `can_trip` is the expected answer of the quick check, which may be true for a write that the
  // full check would pass. Closing c1 is one: it adds no open child, and still goes on to the
  // count.
  struct Case {
    const char* name;
    Rows before, after;
    bool can_trip;
  } cases[] = {
      {"a child retitled", three_open(), with(three_open(), retitled), false},
      {"a child given details", three_open(), with(three_open(), noted), false},
      {"a new child", three_open(), with(three_open(), child("n4", "E")), true},
      {"a child reopened", three_open(), with(three_open(), child("d4", "E")), true},
      {"a child moved", three_open(), with(three_open(), child("f1", "E")), true},
      {"a child closed", three_open(), with(three_open(), done(child("c1", "E"))), true},
      {"a root node retitled", {row(R"({"id":"r","title":"a"})")}, {row(R"({"id":"r","title":"b"})")}, false},
      {"a node made an epic", {child("t", "x")}, {as_epic(child("t", "x"))}, true},
  };
  for (const auto& c : cases) {
    // The moved rows: those that differ from their twin, with their twins.
    Rows twins, moved;
    for (const auto& a : c.after) {
      const Json* was = nullptr;
      for (const auto& b : c.before)
        if (b["id"] == a["id"]) was = &b;
      if (was && *was == a) continue;
      moved.push_back(a);
      // A created row has no twin, so `twins` can be shorter than `moved`: adding n4 gives one
      // moved row and no twin, while moving f1 gives one of each.
      if (was) twins.push_back(*was);
    }
    EXPECT_EQ(moved_rows_can_trip(twins, moved), c.can_trip) << c.name;
    // A false answer is the one that must be right, because it skips the count. The cap of 1 makes
    // this strict: E already has three open children, so one more would be refused.
    if (!c.can_trip) {
      EXPECT_EQ(enforce(c.before, c.after, 1), std::nullopt) << c.name;
    }
  }
}

TEST(EpicCap, TheCapIsAPositiveIntegerBesideTheStore) {
  namespace fs = std::filesystem;
  struct Case {
    // The raw TOML value, quotes included, so a quoted 3 is a string and gives no cap. Null means
    // that no config file is written.
    const char* setting;
    std::optional<std::uint64_t> cap;
  } cases[] = {{nullptr, std::nullopt}, {"3", 3}, {"0", std::nullopt}, {"-2", std::nullopt}, {"\"3\"", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own for each case keeps one config file from being read by the next case.
    fs::path dir = testing::tree() / std::to_string(n++);
    fs::create_directories(dir);
    if (c.setting) testing::write_file(dir / "config.toml", std::string("[backlog]\nepic_max_open_children = ") + c.setting + "\n");
    EXPECT_EQ(configured_cap(dir / "graph.json"), c.cap) << (c.setting ? c.setting : "absent");
  }
}

TEST(EpicCap, TheLoadKeepsEpicsWithOpenChildrenMostFirst) {
  // Here b comes before a and both hold two open children, so the expected order of a before b
  // shows the tie rule at work. The candidates left out fail for different reasons: empty has just
  // a done child, t is not an epic, d has just a deferred child and missing has no row.
  Rows rows = {epic("b"), child("b1", "b"), child("b2", "b"), epic("a"), child("a1", "a"), child("a2", "a"),
               epic("c"), child("c1", "c"), child("c2", "c"), child("c3", "c"), epic("empty"),
               done(child("e1", "empty")), child("t", "x"), child("t1", "t"), epic("d"), child("d1", "d", "deferred")};
  auto load = epic_load(rows, {"b", "a", "c", "empty", "t", "d", "missing"}, 3);
  Json got = Json::array();
  for (const auto& l : load) got.push_back(l.to_json());
  // With three open children c is full at a cap of 3: full means no room for another, not over the
  // cap.
  EXPECT_EQ(got.dump(), R"([{"id":"c","open_children":3,"full":true},{"id":"a","open_children":2,"full":false},)"
                        R"({"id":"b","open_children":2,"full":false}])");
  for (const auto& l : epic_load(rows, {"a", "c"}, std::nullopt)) EXPECT_FALSE(l.full) << l.id;
  EXPECT_TRUE(epic_load({}, {"a"}, 3).empty());
  EXPECT_EQ(open_child_count(rows, ""), 0u);
  EXPECT_EQ(open_child_count(rows, "c"), 3u);
}

}  // namespace
}  // namespace jiv::backlog::epic_cap
