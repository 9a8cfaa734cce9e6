/*
 * Runs each row helper over small tables of JSON rows or strings paired with the answer expected,
 * and puts the case's name or input in most failure messages. Rows are written as JSON text and
 * turned into a vector, and where a helper needs it a by-id table, by two local builders. The path
 * test changes the process's HOME and points it at the test tree when it finishes, so its steps
 * must stay in order. The stale-node test also writes a real plan file, because a plan's own time
 * counts as movement.
 */
#include "backlog/ready/row_helpers.h"

#include <stdlib.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::backlog_ready {
namespace row_helpers_t {

using json_text::Json;

// Copies each element out of the parsed array, so the rows outlive it. The text must be a valid
// JSON array, since a parse error throws and fails the test.
std::vector<Json> rows_of(const char* text) {
  std::vector<Json> out;
  for (auto& r : Json::parse(text)) out.push_back(r);
  return out;
}

// Builds the table of copies by the rule `index_rows` follows for views: rows without a string
// `id` are skipped and `insert_or_assign` lets the later row of a repeated id win.
RowIndex index_of(const std::vector<Json>& rows) {
  RowIndex out;
  for (const auto& r : rows)
    if (r.is_object() && r.contains("id") && r["id"].is_string()) out.insert_or_assign(r["id"].get<std::string>(), r);
  return out;
}

// One day in milliseconds, 24 * 3600 * 1000, the unit of the stamps these tests compare.
constexpr std::int64_t kDay = 86'400'000;
// 2024-05-01T10:00:00Z
constexpr std::int64_t kMay1 = 1714557600000;

TEST(RowHelpers, Truthiness) {
  // JSON text cannot spell NaN, so it is made from a double. `dump()` prints it as null, so a
  // failure of this case reads like the null one.
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<Json, bool>> cases = {
      {nan, true},   {Json("0"), true}, {Json("false"), true}, {Json(" "), true}, {Json::array(), false},
      {Json::object(), false}, {Json(nullptr), false}, {Json(0), false}, {Json(0.0), false}, {Json(-1), true},
      {Json(false), false}, {Json(true), true}, {Json::array({0}), true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(truthy(&v), want) << v.dump();
  // A null pointer is how `row_member` reports a missing member, so it must count as false rather
  // than be dereferenced.
  EXPECT_FALSE(truthy(nullptr));
}

TEST(RowHelpers, OpenAndPriority) {
  // A superseded row stays open only while its `supersession` record is there without a
  // `verified_at` value. With no such record at all, `superseded_by` alone closes it. An empty
  // `completed_at` does not close a row.
  const std::vector<std::pair<const char*, bool>> open = {
      {R"({"completed_at": ""})", true},
      {R"({"superseded_by": "x", "supersession": {"verified_at": null}})", true},
      {R"({"superseded_by": "x"})", false},
      {R"({"superseded_by": "x", "supersession": {"verified_at": "2024-01-01"}})", false},
      {R"({"completed_at": "2024"})", false},
  };
  for (const auto& [row, want] : open) EXPECT_EQ(node_is_open(Json::parse(row)), want) << row;
  // The match is exact: upper case, a level beyond p3, a number and a missing member all fall back
  // to "p2".
  for (const char* row : {R"({"priority": "P1"})", R"({"priority": "p4"})", R"({"priority": 1})", "{}"})
    EXPECT_EQ(priority_name(Json::parse(row)), "p2") << row;
  EXPECT_EQ(priority_name(Json::parse(R"({"priority": "p0"})")), "p0");
}

TEST(RowHelpers, ParseIsoStr) {
  // An offset is subtracted, so 12:00 at +02:00 is 10:00 UTC, and a fraction is cut rather than
  // rounded: .2509 gives 250 ms. A bare date is midnight, ten hours before `kMay1`. Minutes
  // without seconds are accepted only after a "T" and without a zone. Outer blanks are ignored,
  // but a blank before the "Z" is not.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-05-01T10:00:00Z", kMay1},
      {"2024-05-01T12:00:00+02:00", kMay1},
      {"2024-05-01T10:00:00.250", kMay1 + 250},
      {"2024-05-01T10:00:00.2509", kMay1 + 250},
      {"2024-05-01 10:00:00", kMay1},
      {"2024-05-01T10:00", kMay1},
      {"2024-05-01 10:00", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01Z", std::nullopt},
      {"2024-05-01T12:00:00+02:00Z", std::nullopt},
      {"2024-05-01T10:00:00 Z", std::nullopt},
      {"2024-05-01 10:00:00Z", kMay1},
      {"2024-05-01t10:00:00.5Z", kMay1 + 500},
      {"Z", std::nullopt},
      {"2024-05-01", kMay1 - 10 * 3600 * 1000},
      {"  2024-05-01T10:00:00Z \n", kMay1},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_iso_str(text), want) << "'" << text << "'";
}

TEST(RowHelpers, NormalizeCwd) {
  ::unsetenv("HOME");
  // With HOME unset there is nothing to expand to, so the tilde stays as an ordinary path
  // component.
  EXPECT_EQ(normalize_cwd("~"), "~");
  EXPECT_EQ(normalize_cwd("~/src"), "~/src");
  ::setenv("HOME", "/Users/u", 1);
  // Only a lone "~" or a leading "~/" is expanded, so "~user/x" stays. ".." cannot climb above the
  // root, is kept when a relative path starts with it, and otherwise removes the component before
  // it: "/a/b/../c/./d//" drops b, the dot and the trailing slashes to give "/a/c/d".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/src", "/Users/u/src"}, {"~", "/Users/u"}, {"~user/x", "~user/x"}, {"/..", "/"},
      {"/", "/"},                {"a/..", ""},      {"../x", "../x"},       {"/a/b/../c/./d//", "/a/c/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_cwd(in), out) << in;
  ::setenv("HOME", jiv::testing::tree().c_str(), 1);
}

TEST(RowHelpers, DetectProject) {
  struct Case {
    std::string name, rows, dir;
    std::optional<std::string> project;
  };
  // An exact directory match ends the search even when that row names no project; only without one
  // does the first inner row with a project count. "Inside" means by path component, so
  // "/repo-old" is not inside "/repo" although the letters match.
  const std::vector<Case> cases = {
      {"exact match decides over an earlier inner row",
       R"([{"cwd": "/repo/sub", "project": "inner"}, {"cwd": "/repo/", "project": "outer"}])", "/repo", "outer"},
      {"exact match without a project decides none",
       R"([{"cwd": "/repo/sub", "project": "inner"}, {"cwd": "/repo"}])", "/repo", std::nullopt},
      {"first inner row with a project",
       R"([{"cwd": "/repo/a"}, {"cwd": "/repo/b", "project": "b"}, {"cwd": "/repo/c", "project": "c"}])", "/repo/",
       "b"},
      {"a sibling sharing letters is no match", R"([{"cwd": "/repo-old", "project": "old"}])", "/repo", std::nullopt},
      {"cleaned before comparing", R"([{"cwd": "/repo/./x/..", "project": "p"}])", "/repo", "p"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_project(rows_of(c.rows.c_str()), c.dir), c.project) << c.name;
}

TEST(RowHelpers, FindNodeIndex) {
  const auto rows = rows_of(R"([{"id": "ab-12345678"}, {"id": "ab-12349999"}, {"id": "ab-abcd"}, {"id": "ab-777"},
                                 {"id": "ab-7770000"}])");
  struct Case {
    std::string ref;
    std::optional<std::size_t> pos;
    std::optional<std::string> message;
  };
  // Positions are places in `rows`. "ab-1234" starts both of the first two ids and so yields a
  // message listing them in row order, while "ab-12345" fits only the first. A reference that
  // matches nothing gives neither a position nor a message.
  const std::vector<Case> cases = {
      {"ab-777", 3, std::nullopt},  // exact beats the prefix of a longer id
      {"ab-1234", std::nullopt, "[graph] ambiguous prefix 'ab-1234' matches: ab-12345678, ab-12349999"},
      {"ab-12345", 0, std::nullopt},
      {"ab-ABCD", std::nullopt, std::nullopt},  // letter case matters
      {"ab-123", std::nullopt, std::nullopt},   // three digits are never searched
      {"ab-12345670", std::nullopt, std::nullopt},
      {"ab-12g4", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [pos, message] = find_node_index(rows, c.ref);
    EXPECT_EQ(pos, c.pos) << c.ref;
    EXPECT_EQ(message, c.message) << c.ref;
  }
}

TEST(RowHelpers, DescendantsAndFanout) {
  // The second "a" row closes a loop a, b, c, a, so the walk has to stop at ids it has already met
  // and still leave the starting id out of its result.
  const auto rows = rows_of(R"([{"id": "a"}, {"id": "b", "parent": "a"}, {"id": "c", "parent": "b"},
                                 {"id": "a", "parent": "c"}, {"id": "d", "parent": "x"}])");
  EXPECT_EQ(descendants_of(rows, "a"), (IdSet{"b", "c"}));
  EXPECT_TRUE(descendants_of(rows, "d").empty());
  // A repeated entry counts each time, so row 1 alone gives x its 2. y gets one from row 1 and one
  // from row 3, which is still open because its supersession is unverified. Row 2 is completed,
  // row 4 has text instead of a list, and the number 3 is skipped.
  const auto blocked = rows_of(R"([{"id": "1", "blocked_by": ["x", "x", "y", 3]},
                                    {"id": "2", "blocked_by": ["y"], "completed_at": "t"},
                                    {"id": "3", "blocked_by": ["y"], "superseded_by": "9", "supersession": {}},
                                    {"id": "4", "blocked_by": "y"}])");
  EXPECT_EQ(dependents_fanout(blocked), (std::map<std::string, std::size_t>{{"x", 2}, {"y", 2}}));
}

TEST(RowHelpers, LiveEpicFor) {
  struct Case {
    std::string name, epic;
    bool in_progress_set;
    bool live;
  };
  // A numeric `status` still passes, while a numeric `created_at` makes the epic malformed. The
  // flag puts the epic's id into the progress set, which revives a "done" epic but not a deferred
  // one.
  const std::vector<Case> cases = {
      {"well formed", R"({"id": "e", "type": "epic", "priority": "p1"})", false, true},
      {"upper-case priority", R"({"id": "e", "type": "epic", "priority": "P1"})", false, false},
      {"no priority", R"({"id": "e", "type": "epic"})", false, false},
      {"unknown status", R"({"id": "e", "type": "epic", "priority": "p1", "status": "weird"})", false, false},
      {"numeric status", R"({"id": "e", "type": "epic", "priority": "p1", "status": 3})", false, true},
      {"numeric created_at", R"({"id": "e", "type": "epic", "priority": "p1", "created_at": 3})", false, false},
      {"done without moving children", R"({"id": "e", "type": "epic", "priority": "p1", "status": "done"})", false,
       false},
      {"done with moving children", R"({"id": "e", "type": "epic", "priority": "p1", "status": "done"})", true, true},
      {"deferred", R"({"id": "e", "type": "epic", "priority": "p1", "status": "deferred"})", true, false},
      {"not an epic", R"({"id": "e", "type": "feature", "priority": "p1"})", false, false},
  };
  for (const auto& c : cases) {
    const std::vector<Json> rows = {Json::parse(c.epic), Json::parse(R"({"id": "t", "parent": "e"})")};
    // The progress set is given by hand instead of being derived from the rows, so the epic's
    // status rule is tested apart from how children show progress.
    const IdSet progress = c.in_progress_set ? IdSet{"e"} : IdSet{};
    EXPECT_EQ(live_epic_for(rows[1], index_of(rows), progress).has_value(), c.live) << c.name;
  }
  // Only the direct parent is looked at.
  const auto chain = rows_of(R"([{"id": "e", "type": "epic", "priority": "p1"}, {"id": "f", "parent": "e"},
                                  {"id": "t", "parent": "f"}])");
  EXPECT_FALSE(live_epic_for(chain[2], index_of(chain), {}));
}

TEST(RowHelpers, OrphanIds) {
  // An epic that is done still shelters what lies below it, here f directly and t1 through f. t2
  // names a parent that is not there, and c1 and c2 circle without reaching an epic, so those
  // three are orphans. `orphan_ok`, a done status and the type "idea" each keep a row out.
  const auto rows = rows_of(R"([
    {"id": "e", "type": "epic", "status": "done"},
    {"id": "f", "type": "feature", "parent": "e"},
    {"id": "t1", "type": "task", "parent": "f"},
    {"id": "t2", "type": "task", "parent": "gone"},
    {"id": "t3", "type": "task", "orphan_ok": true},
    {"id": "t4", "type": "task", "status": "done"},
    {"id": "x", "type": "idea"},
    {"id": "c1", "type": "task", "parent": "c2"}, {"id": "c2", "type": "task", "parent": "c1"}])");
  EXPECT_EQ(orphan_ids(rows, index_of(rows)), (IdSet{"c1", "c2", "t2"}));

  // Long walks: an epic forty tasks up, a forty-task cycle, and a chain whose
  // top row names itself; the shared pass's test answers the same.
  std::vector<Json> long_rows{Json{{"id", "top"}, {"type", "epic"}}};
  // The u chain starts under the epic, so u39 is forty steps below it. r39 points back to r0 and
  // closes the ring, and s39 names itself.
  for (int i = 0; i < 40; ++i) {
    long_rows.push_back(Json{{"id", "u" + std::to_string(i)}, {"type", "task"},
                             {"parent", i == 0 ? std::string("top") : "u" + std::to_string(i - 1)}});
    long_rows.push_back(Json{{"id", "r" + std::to_string(i)}, {"type", "task"},
                             {"parent", "r" + std::to_string((i + 1) % 40)}});
    long_rows.push_back(Json{{"id", "s" + std::to_string(i)}, {"type", "task"},
                             {"parent", "s" + std::to_string(i == 39 ? 39 : i + 1)}});
  }
  IdSet want;
  // Only the r and s rows are expected, eighty ids: every u row reaches the epic however long the
  // climb.
  for (int i = 0; i < 40; ++i) want.insert({"r" + std::to_string(i), "s" + std::to_string(i)});
  EXPECT_EQ(orphan_ids(long_rows, index_of(long_rows)), want);
  // This table points into `long_rows`, so it is built only after the last `push_back`; growing
  // the vector later would leave it dangling.
  const RowRefs refs = index_rows(long_rows);
  for (const auto& r : long_rows)
    EXPECT_EQ(is_orphan(r["id"].get<std::string>(), refs), want.count(r["id"].get<std::string>()) > 0) << r.dump();
}

TEST(RowHelpers, StaleReady) {
  // `now` is 2024-05-31T10:00:00Z, so a row created on May 10 at the same hour is exactly 21 days
  // old and one from May 9 is 22. None of the rows has a status, so `is_stale_ready` does not test
  // for "ready" itself.
  const std::int64_t now = kMay1 + 30 * kDay;
  struct Case {
    std::string name, row;
    bool stale;
  };
  // created 21 days before `now` is at the threshold; 22 is past it.
  const std::vector<Case> cases = {
      {"at the threshold", R"({"created_at": "2024-05-10T10:00:00Z"})", false},
      {"one day past", R"({"created_at": "2024-05-09T10:00:00Z"})", true},
      {"recent encounter", R"({"created_at": "2024-05-01T10:00:00Z", "encounters": [{"ts": "2024-05-29T00:00:00Z"}]})",
       false},
      {"old encounter", R"({"created_at": "2024-05-01T10:00:00Z", "encounters": [{"ts": "2024-05-02T00:00:00Z"}]})",
       true},
      {"created_at that is not text is not replaced by ts",
       R"({"created_at": "2024-05-01T10:00:00Z", "encounters": [{"created_at": 5, "ts": "2024-05-29T00:00:00Z"}]})",
       true},
      {"open PR", R"({"created_at": "2024-05-01T10:00:00Z", "pr_number": 3})", false},
      {"locked", R"({"created_at": "2024-05-01T10:00:00Z", "locked_by": "s"})", false},
      {"contained", R"({"created_at": "2024-05-01T10:00:00Z", "contained_in": "c"})", false},
      {"blocked", R"({"created_at": "2024-05-01T10:00:00Z", "blocked_by": ["b"]})", false},
      {"empty blocked_by", R"({"created_at": "2024-05-01T10:00:00Z", "blocked_by": []})", true},
      {"no created_at", R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_ready(Json::parse(c.row), now, 21), c.stale) << c.name;
  // A plan at its design rung is never stale; a freshly written plan is movement.
  const auto plan = jiv::testing::tree() / "p" / "design.md";
  jiv::testing::write_file(plan, "---\nstatus: design\n---\n");
  Json design{{"created_at", "2024-05-01T10:00:00Z"}, {"plan_path", plan.string()}};
  EXPECT_FALSE(is_stale_ready(design, now, 21));
  jiv::testing::write_file(plan, "---\nstatus: ready\n---\n");
  // The file has just been written, so movement is measured against the real clock instead of the
  // fixed `now`. Thirty days later the same write lies outside the 21-day window.
  EXPECT_TRUE(node_has_movement(design, time_text::now_unix_ms(), 21));
  EXPECT_FALSE(node_has_movement(design, time_text::now_unix_ms() + 30 * kDay, 21));
}

// Tags are compared whole after trimming blanks, and only inside a list: the bare text does not
// count, nor does a longer tag that starts the same way.
TEST(RowHelpers, PremiseQuestion) {
  EXPECT_TRUE(has_premise_question(Json::parse(R"({"tags": ["x", " premise-question "]})")));
  EXPECT_FALSE(has_premise_question(Json::parse(R"({"tags": "premise-question"})")));
  EXPECT_FALSE(has_premise_question(Json::parse(R"({"tags": ["premise-questions"]})")));
}

}  // namespace row_helpers_t
}  // namespace jiv::backlog_ready
