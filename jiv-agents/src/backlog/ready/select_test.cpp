/*
 * Exercises the ready selection on rows written as JSON text: select() runs over them, and the
 * kept ids and the drops are compared with literal answers. Narrower tests call the steps beneath
 * it directly, such as the guards, the sort key, the row summary and the member lookups. The
 * RowPass and RowRecord tests set a shared, precomputed form next to the plain functions and
 * require equal answers, so a change of rule has to reach both sides. The clock is passed in as a
 * fixed number, and plan documents are written to the test tree before the selection that reads
 * them.
 */
#include "backlog/ready/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backlog/ready/dispatch_hold.h"
#include "backlog/ready/internal/row_record.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog_ready {
namespace select_t {

using json_text::Json;

// Array order is kept, elements that are not objects included, because the position in this vector
// is the store order that ties and drop lists are checked against.
std::vector<Json> rows_of(const std::string& text) {
  std::vector<Json> out;
  for (auto& r : Json::parse(text)) out.push_back(r);
  return out;
}

// A repeated id leaves its last row in the index, since insert_or_assign overwrites, while the
// vector still holds both. Rows that are not objects, or whose id is missing or not a string, are
// left out; is_object() is asked first because a const array cannot be indexed by a key.
RowIndex index_of(const std::vector<Json>& rows) {
  RowIndex out;
  for (const auto& r : rows)
    if (r.is_object() && r.contains("id") && r["id"].is_string()) out.insert_or_assign(r["id"].get<std::string>(), r);
  return out;
}

// In milliseconds, 24 * 3600 * 1000, the unit of now_ms and of the clock arguments below.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMay1 = 1714557600000;  // 2024-05-01T10:00:00Z
// A member to splice into row text. It is the same instant as kMay1, so under base_opts() such a
// row is zero days old: age neither quarantines it nor adds to its score.
const std::string kFresh = R"("created_at": "2024-05-01T10:00:00Z")";

std::vector<std::string> ids_of(const ReadyReply& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row["id"].get<std::string>());
  return out;
}

// The clock is pinned so that ages do not depend on the day the tests run. With all_projects set,
// rows need no project or cwd to stay; a test of project narrowing has to clear it again.
ReadyOpts base_opts() {
  ReadyOpts o;
  o.now_ms = kMay1;
  o.all_projects = true;
  return o;
}

// Drops follow the stages, not the rows: ab-0001 is first in the store, yet its drop stands after
// those of ab-0002, ab-0004 and ab-0005, which fall to earlier stages. A row is reported once, by
// the first stage that rejects it: ab-0002 also lacks the mission but appears under roadmap alone.
// The row without an id, the string, the done row and the one with completed_at are not
// candidates, so they leave no drop.
TEST(Select, StagesRunInOrderAndDropsAreGroupedByStage) {
  const auto rows = rows_of(R"([
    {"id": "ab-0001", "status": "ready", "roadmap_id": "r", "mission_id": "m", "pr_number": 7},
    {"id": "ab-0002", "status": "ready", "roadmap_id": "other"},
    {"id": "ab-0003", "status": "ready", "roadmap_id": "r", "mission_id": "m", "batch": "b"},
    {"id": "ab-0004", "status": "ready", "roadmap_id": "r"},
    {"id": "ab-0005", "status": "ready", "roadmap_id": "r", "mission_id": "m"},
    {"id": "ab-0006", "status": "ready", "roadmap_id": "r", "mission_id": "m"},
    {"id": "ab-0007", "status": "ready", "roadmap_id": "r", "mission_id": "m", "parent": "ab-0006"},
    {"id": "ab-0008", "status": "ready", "roadmap_id": "r", "mission_id": "m", "contained_in": "ab-0009",
     "parent": "ab-0009"},
    {"id": "ab-0009", "status": "ready", "roadmap_id": "r", "mission_id": "m"},
    {"status": "ready"},
    "junk",
    {"id": "ab-0010", "status": "done"},
    {"id": "ab-0011", "status": "ready", "completed_at": "t"}])");
  ReadyOpts o = base_opts();
  o.roadmap_id = "r";
  o.mission_id = "m";
  o.live_claims = {"ab-0005"};
  auto reply = select(rows, o);
  ASSERT_TRUE(reply);
  // Id, stage, reason. The two texts are equal except for the selection guard, where the reason
  // tells which of its rules fired and, for containment, on which row.
  const std::vector<Drop> want = {
      {"ab-0002", "roadmap", "roadmap"},
      {"ab-0004", "mission", "mission"},
      {"ab-0005", "live-claim", "live-claim"},
      {"ab-0001", "unmerged-open-pr", "unmerged-open-pr"},
      {"ab-0006", "container", "container"},
      {"ab-0003", "batched", "batched"},
      {"ab-0008", "selection-guard", "contained:ab-0009"},
  };
  EXPECT_EQ(reply->drops, want);
  // ab-0009 is merely contained-in by ab-0008, so it is not a container.
  EXPECT_EQ(ids_of(*reply), (std::vector<std::string>{"ab-0007", "ab-0009"}));
  // Reply rows are the 23-key summaries, not the stored rows, so a test cannot read a status from
  // them.
  EXPECT_EQ(reply->rows[0].size(), 23u);
}

// Zero, an empty text, null and false all count as no pull request, so only e, with 123, is
// dropped. f has a number too, but the stage passes over deferred rows; include_deferred is what
// makes f a candidate at all, hence five kept of six.
TEST(Select, PullRequestNumbersOnlyDropReadyNodes) {
  const auto rows = rows_of(R"([
    {"id": "a", "status": "ready", "pr_number": 0}, {"id": "b", "status": "ready", "pr_number": ""},
    {"id": "c", "status": "ready", "pr_number": null}, {"id": "d", "status": "ready", "pr_number": false},
    {"id": "e", "status": "ready", "pr_number": 123}, {"id": "f", "status": "deferred", "pr_number": 5}])");
  ReadyOpts o = base_opts();
  o.include_deferred = true;
  auto reply = select(rows, o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->drops, (std::vector<Drop>{{"e", "unmerged-open-pr", "unmerged-open-pr"}}));
  EXPECT_EQ(reply->rows.size(), 5u);
}

// An idea needs a known difficulty to be selected unasked. "  Medium " passes, so blanks and case
// are ignored, while "huge" fails just as a missing value does. Asking for ideas or naming a
// parent lifts the rule. ab-4000, whose plan is itself at idea, is no candidate unless ideas are
// included: in the other two cases it is in neither list. ab-9000 is done, so it serves as the
// parent without being selected or dropped.
TEST(Select, NoDifficultyRuleAndItsExemptions) {
  const auto plan = jiv::testing::tree() / "plans" / "idea.md";
  jiv::testing::write_file(plan, "---\nstatus: idea\n---\n");
  // The plan's path is spliced into the JSON text as it is, so the test tree's path must hold no
  // character that JSON would need escaped.
  const std::string rows_text = R"([
    {"id": "ab-1000", "status": "idea", "difficulty": "  Medium ", "parent": "ab-9000"},
    {"id": "ab-2000", "status": "idea", "difficulty": "huge", "parent": "ab-9000"},
    {"id": "ab-3000", "status": "idea", "parent": "ab-9000"},
    {"id": "ab-4000", "status": "idea", "plan_path": ")" + plan.string() + R"(", "parent": "ab-9000"},
    {"id": "ab-9000", "status": "done", "type": "epic"}])";
  const auto rows = rows_of(rows_text);
  struct Case {
    std::string name;
    bool include_ideas, scoped;
    std::vector<std::string> kept;
    std::vector<Drop> drops;
  };
  const std::vector<Case> cases = {
      {"unscoped", false, false, {"ab-1000"},
       {{"ab-2000", "selection-guard", "no-difficulty"}, {"ab-3000", "selection-guard", "no-difficulty"}}},
      {"ideas included", true, false, {"ab-1000", "ab-2000", "ab-3000", "ab-4000"}, {}},
      {"parent scope", false, true, {"ab-1000", "ab-2000", "ab-3000"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyOpts o = base_opts();
    o.include_ideas = c.include_ideas;
    if (c.scoped) o.parent = "ab-9000";
    auto reply = select(rows, o);
    ASSERT_TRUE(reply);
    auto kept = ids_of(*reply);
    // Sorted because this test asks which ideas stay, not in what order; the drops are still
    // compared in their order.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(reply->drops, c.drops);
  }
}

// The scope may be given as a prefix of an id, but it has to fit exactly one row. "ab-1234" fits
// two and the other two bad values fit none; all three fail the whole selection, with the text
// asked for as the error message, instead of giving an empty reply.
TEST(Select, ParentScopeAndItsFailure) {
  const auto rows = rows_of(R"([
    {"id": "ab-1234aaaa", "status": "ready"}, {"id": "ab-1234bbbb", "status": "ready", "parent": "ab-1234aaaa"},
    {"id": "ab-5555", "status": "ready"}])");
  ReadyOpts o = base_opts();
  for (const char* bad : {"ab-1234", "ab-zzzz", "nothing"}) {
    o.parent = bad;
    auto reply = select(rows, o);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), bad);
  }
  // One letter more makes the prefix unique to ab-1234aaaa. The scope keeps what lies below that
  // row and not the row itself, which is dropped as parent-scope even though it is also a
  // container, so the scope stage comes before the container stage.
  o.parent = "ab-1234a";
  auto reply = select(rows, o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ids_of(*reply), (std::vector<std::string>{"ab-1234bbbb"}));
  EXPECT_EQ(reply->drops, (std::vector<Drop>{{"ab-1234aaaa", "parent-scope", "parent-scope"},
                                             {"ab-5555", "parent-scope", "parent-scope"}}));
}

// Without an explicit project, the cwd picks one from the rows' own: "/w/p" leads to p, and then
// c, which has no project, goes as well as b. A cwd that matches no row narrows nothing, so all
// three stay. An explicit project still narrows when all_projects is set.
TEST(Select, ProjectRules) {
  const auto rows = rows_of(R"([
    {"id": "a", "status": "ready", "project": "p", "cwd": "/w/p"},
    {"id": "b", "status": "ready", "project": "q", "cwd": "/w/q"},
    {"id": "c", "status": "ready"}])");
  struct Case {
    std::string name;
    std::optional<std::string> project, cwd;
    bool all;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"detected from cwd", std::nullopt, "/w/p", false, {"a"}},
      {"cwd under no candidate", std::nullopt, "/elsewhere", false, {"a", "b", "c"}},
      {"all projects", std::nullopt, "/w/p", true, {"a", "b", "c"}},
      {"explicit project beats all", "q", "/w/p", true, {"b"}},
  };
  for (const auto& c : cases) {
    ReadyOpts o = base_opts();
    o.project = c.project;
    o.cwd = c.cwd;
    o.all_projects = c.all;
    auto reply = select(rows, o);
    ASSERT_TRUE(reply);
    auto kept = ids_of(*reply);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(Guards, OrderAndAncestors) {
  const Json hold = Json::parse(R"({"reason": "r", "release_when": "w", "set_by": "s", "review_on": "2999-01-01"})");
  std::vector<Json> chain;
  // Builds 66 rows, n0 to n65, where n(i) is the i-th ancestor of n0. Only the last is deferred,
  // and it has no parent, so the chain ends there.
  for (int i = 0; i <= 65; ++i) {
    Json r{{"id", "n" + std::to_string(i)}, {"status", "ready"}};
    if (i < 65) r["parent"] = "n" + std::to_string(i + 1);
    else r["status"] = "deferred";
    chain.push_back(r);
  }
  auto near = chain;
  // In this copy both n64 and n65 are deferred, and the walk reports the nearer one. In the
  // untouched chain it ends after 64 ancestors without having seen n65, so the pair of cases pins
  // the limit from both sides.
  near[64]["status"] = "deferred";  // the 64th ancestor
  struct Case {
    std::string name;
    std::vector<Json> rows;  // the first is asked about
    std::map<std::string, std::string> held;
    std::optional<std::string> reason;
  };
  // Where a row breaks several rules, the first guard to fire gives the reason: a hold wins over
  // an open question, and a question over containment. An ancestor is dead through deferred_at
  // alone, whatever text it holds and without any status. The parent loop has to end with no
  // reason, not run on.
  const std::vector<Case> cases = {
      {"hold before question",
       {Json{{"id", "t"}, {"status", "ready"}, {"dispatch_hold", hold}}}, {{"t", "Q1"}}, "dispatch-hold:t"},
      {"question before containment", {Json{{"id", "t"}, {"contained_in", "c"}}}, {{"t", "Q1"}}, "held:Q1"},
      {"empty contained_in", {Json{{"id", "t"}, {"contained_in", ""}}}, {}, std::nullopt},
      {"null contained_in", {Json{{"id", "t"}, {"contained_in", nullptr}}}, {}, std::nullopt},
      {"dead grandparent",
       {Json{{"id", "t"}, {"parent", "p"}}, Json{{"id", "p"}, {"parent", "g"}}, Json{{"id", "g"}, {"deferred_at", "x"}}},
       {}, "dead-ancestor:g"},
      {"completed ancestor is not dead", {Json{{"id", "t"}, {"parent", "p"}}, Json{{"id", "p"}, {"status", "done"}}}, {},
       std::nullopt},
      {"parent loop", {Json{{"id", "a"}, {"parent", "b"}}, Json{{"id", "b"}, {"parent", "a"}}}, {}, std::nullopt},
      {"64th ancestor examined", near, {}, "dead-ancestor:n64"},
      {"65th ancestor is not", chain, {}, std::nullopt},
  };
  // The index is built from the case's rows alone, so an ancestor is found only if the case lists
  // it. 21 is the staleness threshold in days; rows here carry no created_at, so it plays no part.
  for (const auto& c : cases) {
    EXPECT_EQ(selection_guards(c.rows[0], index_of(c.rows), kMay1, 21, c.held), c.reason) << c.name;
  }
}

// The plan's stage is judged before age: the design row is also 40 days old, yet the answer is
// design-stage. The same plan under a deferred row gives no reason. The rows have no id and the
// index is empty, as neither rule looks at other rows.
TEST(Guards, PlanStageAndStalenessOnlyForReady) {
  const auto design = jiv::testing::tree() / "plans" / "design.md";
  jiv::testing::write_file(design, "---\nstatus: design\n---\n");
  const auto idea = jiv::testing::tree() / "plans" / "idea.md";
  jiv::testing::write_file(idea, "---\nstatus: idea\n---\n");
  const std::int64_t now = kMay1 + 40 * kDay;
  struct Case {
    std::string name;
    Json row;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"design", Json{{"status", "ready"}, {"plan_path", design.string()}, {"created_at", "2024-05-01"}},
       "design-stage"},
      {"idea", Json{{"status", "ready"}, {"plan_path", idea.string()}}, "idea-stage"},
      {"stale", Json{{"status", "ready"}, {"created_at", "2024-05-01"}}, "stale-quarantine"},
      {"stale only past the threshold", Json{{"status", "ready"}, {"created_at", "2024-05-01"}}, std::nullopt},
      {"deferred at design", Json{{"status", "deferred"}, {"plan_path", design.string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The case's name picks the threshold, so renaming that case changes what it tests. The row is
    // 40 whole days old at `now`: more than 21, so stale, but not more than 40, so kept.
    const std::int64_t threshold = c.name == "stale only past the threshold" ? 40 : 21;
    EXPECT_EQ(selection_guards(c.row, RowIndex{}, now, threshold, {}), c.reason) << c.name;
  }
}

// Tables are built from the whole store while only candidates are ordered. That is why `blocked`,
// an idea, can still count towards the fan-out of `fan`, and why the epic, which is in progress
// and not a candidate, can lend its priority to its member.
TEST(SortKey, TermsAndOrder) {
  const auto rows = rows_of(R"([
    {"id": "p0", "status": "ready", "priority": "p0"},
    {"id": "r5", "status": "ready", "rank": 5},
    {"id": "rs", "status": "ready", "rank": "5", "priority": "p1"},
    {"id": "fan", "status": "ready", "priority": "p1"},
    {"id": "blocked", "status": "idea", "blocked_by": ["fan"]},
    {"id": "member", "status": "ready", "priority": "p3", "parent": "epic", "rank": 5},
    {"id": "epic", "type": "epic", "priority": "p1", "status": "in_progress", "rank": 5}])");
  std::vector<Json> candidates;
  for (const auto& r : rows)
    if (r["status"] == "ready") candidates.push_back(r);
  auto [ordered, tables] = order_by_selection_key(candidates, rows, index_of(rows), {}, kMay1);
  std::vector<std::string> ids;
  for (const auto& r : ordered) ids.push_back(r["id"].get<std::string>());
  // Ranked units first; at an equal band the epic's member before the loose node;
  // loose nodes by priority then fan-out; a text rank is no rank.
  EXPECT_EQ(ids, (std::vector<std::string>{"member", "r5", "p0", "fan", "rs"}));
  // The member's own p3 is raised to its epic's p1. A row with no priority of its own, such as r5,
  // counts as p2.
  EXPECT_EQ(tables.effective_priority.at("member"), "p1");
  EXPECT_EQ(tables.effective_priority.at("r5"), "p2");
  // The band comes first in the comparison and the lower one wins: 0 is ranked, with the rank as
  // second value, and 1 is unranked with a fixed 0.0. Fractions are kept as they are.
  EXPECT_EQ(rank_band(Json::parse(R"({"rank": "5"})")), std::make_pair(std::int64_t{1}, 0.0));
  EXPECT_EQ(rank_band(Json::parse(R"({"rank": 2.5})")), std::make_pair(std::int64_t{0}, 2.5));
}

TEST(SortKey, TheSelectionsOrderIsTheOrderOfThePublicKeys) {
  // Ties that only the texts decide: created_at missing, empty, a prefix of
  // another, past the length a string holds in place, equal (store order then
  // decides), and members of two epics whose own created_at texts differ.
  const auto rows = rows_of(R"([
    {"id": "e1", "type": "epic", "status": "in_progress", "priority": "p1", "created_at": "2024-04-02T00:00:00.000001Z"},
    {"id": "e2", "type": "epic", "status": "in_progress", "priority": "p1", "created_at": "2024-04-02T00:00:00Z"},
    {"id": "a", "status": "ready", "created_at": "2024-04-30T10:00:00.123456+00:00"},
    {"id": "b", "status": "ready", "created_at": "2024-04-30T10:00:00"},
    {"id": "c", "status": "ready"},
    {"id": "d", "status": "ready", "created_at": ""},
    {"id": "f", "status": "ready", "created_at": "2024-04-30T10:00:00.123456+00:00"},
    {"id": "g", "status": "ready", "created_at": "2024-04-30"},
    {"id": "m1", "status": "ready", "parent": "e1", "created_at": "2024-04-01"},
    {"id": "m2", "status": "ready", "parent": "e2", "created_at": "2024-04-03"},
    {"id": "m3", "status": "ready", "parent": "e2", "created_at": "2024-04-01"},
    {"id": "s1", "status": "in_progress", "parent": "e1"},
    {"id": "s2", "status": "in_progress", "parent": "e2"}])");
  ReadyOpts o = base_opts();
  // Members created on 2024-04-01 are 30 days old at kMay1. A threshold of ten years keeps age
  // from dropping rows, so that only the order is tested.
  o.staleness_days = 3650;
  auto reply = select(rows, o);
  ASSERT_TRUE(reply);
  RowPass pass(rows);
  // The epics are worked out once with the same claims select() was given; with another set the
  // keys could differ from those of the selection. s1 and s2 are there to give both epics a child
  // in progress.
  const IdSet& epics = pass.in_progress_epics(o.live_claims);
  std::vector<std::pair<SortKey, std::string>> keyed;
  for (const auto& r : rows)
    if (r["status"] == "ready") keyed.emplace_back(pass.sort_key(r, epics, kMay1), r["id"].get<std::string>());
  // The sort must be stable: a and f have equal keys, and only their store order puts a first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return key_less(x.first, y.first); });
  std::vector<std::string> want;
  for (const auto& k : keyed) want.push_back(k.second);
  EXPECT_EQ(ids_of(*reply), want);
  // Created texts are compared as texts: m1 leads because the '.' in e1's time sorts before the
  // 'Z' in e2's, though e1 is the later instant. Within e2, m3 is older than m2. Among the loose
  // rows g and b come first because they are one whole day old and score 0.01, while a and f miss
  // a full day by a fraction of a second and score 0, like c and d, which have no date. Then the
  // text decides, and a missing or empty one sorts before a real one.
  EXPECT_EQ(want, (std::vector<std::string>{"m1", "m3", "m2", "g", "b", "c", "d", "a", "f"}));
}

TEST(SortKey, EncounterScore) {
  // The score is the negated tenth term of a loose key (index 6).
  auto score = [](const std::string& row, std::int64_t now) {
    const Json r = Json::parse(row);
    // The index is keyed by hand, so the rows below have to use the id ab-1.
    RowIndex index{{"ab-1", r}};
    auto key = selection_sort_key(r, index, {}, {}, make_effective_priority(index, {}), {}, {}, now);
    return -key[6].number;
  };
  // Five entries but two voters: the repeated key counts once, session_id stands in where
  // voter_key is missing, and an empty object or a number names nobody.
  const std::string voters = R"("encounters": [{"voter_key": "a"}, {"voter_key": "a"}, {"session_id": "b"}, {}, 3])";
  const std::string touched = R"("touched_at": "2024-05-01T10:00:00Z")";
  const std::int64_t ten_days = kMay1 + 10 * kDay;
  // Two voters on a p1 row give 8, and ten whole days since touched_at add 10 * 0.01 = 0.1. With a
  // pull request number the voters' part is halved to 4 and the age part stays, giving 4.1.
  EXPECT_DOUBLE_EQ(score(R"({"id": "ab-1", "priority": "p1", )" + voters + ", " + touched + "}", ten_days), 8.1);
  EXPECT_DOUBLE_EQ(score(R"({"id": "ab-1", "priority": "p1", "pr_number": 4, )" + voters + ", " + touched + "}", ten_days),
                   4.1);
  // Age stops adding at 90 days, so 400 days still give 0.9, and a touch five days in the future
  // gives 0, not a negative score. A touched_at that is not a date falls back to created_at; the
  // three days and some hours since then count as three, so 0.03.
  EXPECT_DOUBLE_EQ(score(R"({"id": "ab-1", )" + touched + "}", kMay1 + 400 * kDay), 0.9);
  EXPECT_DOUBLE_EQ(score(R"({"id": "ab-1", )" + touched + "}", kMay1 - 5 * kDay), 0.0);
  EXPECT_DOUBLE_EQ(score(R"({"id": "ab-1", "touched_at": "soon", "created_at": "2024-05-01"})", kMay1 + 3 * kDay), 0.03);
}

// The summary is a fixed shape: a key the row lacks is there with null, and members outside the
// list, such as status and sessions, are left out. Values are not tidied, so "P1" keeps its
// capital and 2.5 stays a fraction.
TEST(Summary, TwentyThreeKeysCopiedAsTheyAre) {
  auto s = dispatch_node_summary(Json::parse(R"({"status": "ready", "rank": 2.5, "priority": "P1", "id": "x",
                                                 "title": "t", "sessions": [1]})"));
  ASSERT_EQ(s.size(), 23u);
  EXPECT_EQ(s.begin().key(), "slug");
  EXPECT_EQ(s["rank"], 2.5);
  EXPECT_EQ(s["priority"], "P1");
  EXPECT_FALSE(s.contains("status"));
  EXPECT_FALSE(s.contains("sessions"));
  // A row that is not an object still gives the full shape, with null for all values, so a reader
  // of the summary need not test for missing keys.
  auto empty = dispatch_node_summary(Json("text"));
  ASSERT_EQ(empty.size(), 23u);
  for (const auto& [k, v] : empty.items()) EXPECT_TRUE(v.is_null()) << k;
  // Whatever order the row holds its members in, and whatever other members of
  // a summary key's length it has, the summary's keys come in their own order.
  auto mixed = dispatch_node_summary(Json::parse(R"({"rank": 1, "mission_from_msg_id": "m", "touched": "no",
      "cwd": "/w", "id": "y", "ids": "no", "sluggish": 1, "sizes": 2, "": 3, "slug": "s", "created_at": null})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : mixed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "id", "title", "priority", "domain", "project", "cwd", "parent",
                                            "size", "difficulty", "plan_path", "model", "provider", "effort",
                                            "dispatch_verb", "dispatch_brief", "mission_id", "mission_wave",
                                            "mission_slug", "mission_from_msg_id", "created_at", "touched_at", "rank"}));
  EXPECT_EQ(mixed["slug"], "s");
  EXPECT_EQ(mixed["id"], "y");
  EXPECT_EQ(mixed["cwd"], "/w");
  EXPECT_EQ(mixed["mission_from_msg_id"], "m");
  EXPECT_EQ(mixed["rank"], 1);
  EXPECT_TRUE(mixed["size"].is_null());
  EXPECT_TRUE(mixed["touched_at"].is_null());
  EXPECT_TRUE(mixed["created_at"].is_null());
}

TEST(Select, OnePlanReadPerSelection) {
  // A plan whose rung would be read by the candidate test, the hold walk and
  // the guards: each sees the same version.
  const auto plan = jiv::testing::tree() / "plans" / "r.md";
  // With the plan at ready none of those three steps objects, so the row has to come through the
  // whole selection.
  jiv::testing::write_file(plan, "---\nstatus: ready\n---\n");
  const auto rows = rows_of(R"([{"id": "a", "status": "ready", "plan_path": ")" + plan.string() + R"("}])");
  ReadyOpts o = base_opts();
  auto reply = select(rows, o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ids_of(*reply), (std::vector<std::string>{"a"}));
}

// A backlog where every table of the selection has something to say: a held
// plan over a child, a live epic raising its member's priority, an orphan, a
// dead ancestor, a stale node, containment, a repeated id and encounters.
std::vector<Json> shared_pass_rows(const std::filesystem::path& plans) {
  // The plans are written before the rows are built, since the rows only name their paths. Writing
  // again under the same directory replaces the documents.
  jiv::testing::write_file(plans / "held.md",
                           "---\nstatus: ready\ndispatch_hold:\n  reason: wait\n  release_when: later\n"
                           "  set_by: t\n  review_on: '2999-01-01'\n---\n");
  jiv::testing::write_file(plans / "ready.md", "---\nstatus: ready\n---\n");
  jiv::testing::write_file(plans / "design.md", "---\nstatus: design\n---\n");
  const std::string p = plans.string();
  return rows_of(R"([
    {"id": "epic", "type": "epic", "priority": "p0", "status": "in_progress", )" + kFresh + R"(},
    {"id": "member", "type": "task", "status": "ready", "priority": "p3", "parent": "epic", )" + kFresh +
                 R"(, "encounters": [{"voter_key": "a"}, {"session_id": "b"}]},
    {"id": "loose", "type": "task", "status": "ready", "priority": "p1", )" + kFresh + R"(},
    {"id": "holder", "type": "feature", "status": "ready", "plan_path": ")" + p + R"(/held.md", )" + kFresh + R"(},
    {"id": "under-hold", "type": "task", "status": "ready", "parent": "holder", )" + kFresh + R"(},
    {"id": "gone", "type": "feature", "status": "deferred"},
    {"id": "stranded", "type": "task", "status": "ready", "parent": "gone", )" + kFresh + R"(},
    {"id": "old", "type": "task", "status": "ready", "created_at": "2024-01-01T00:00:00Z"},
    {"id": "planned", "type": "task", "status": "ready", "plan_path": ")" + p + R"(/ready.md", )" + kFresh + R"(},
    {"id": "drafted", "type": "task", "status": "ready", "plan_path": ")" + p + R"(/design.md", )" + kFresh + R"(},
    {"id": "inside", "type": "task", "status": "ready", "contained_in": "loose", )" + kFresh + R"(},
    {"id": "dup", "type": "task", "status": "ready", "priority": "p0", )" + kFresh + R"(},
    {"id": "asked", "type": "task", "status": "ready", )" + kFresh + R"(},
    {"id": "dup", "type": "task", "status": "ready", "priority": "p3", "parent": "epic", )" + kFresh + R"(}])");
}

// Runs the same selection without a pass, with a pass others have used and with a pass over
// different rows, and expects one answer. The copies index resolves a repeated id to its last row,
// and the free functions given that index are the measure for what the pass answers.
TEST(RowPass, SharedTablesAnswerAsEachCallersOwn) {
  const auto rows = shared_pass_rows(jiv::testing::tree() / "shared-plans");
  ReadyOpts o = base_opts();
  o.held = {{"asked", "q-1"}};
  const RowIndex copies = index_of(rows);

  auto plain = select(rows, o);
  ASSERT_TRUE(plain);
  // Another caller asked the pass first with another clock and threshold: its
  // answers are not the selection's.
  RowPass pass(rows);
  for (const auto& r : rows) {
    EXPECT_EQ(pass.guards(r, kMay1 + 400 * kDay, 5, {}), selection_guards(r, copies, kMay1 + 400 * kDay, 5, {}))
        << r.dump();
  }
  // The second round asks a pass that the first has already used, so a table left changed by a
  // selection would show as a difference here.
  for (int round = 0; round < 2; ++round) {
    auto shared = select(rows, o, &pass);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->rows, plain->rows) << "round " << round;
    EXPECT_EQ(shared->drops, plain->drops) << "round " << round;
  }
  // After the selections, the pass is asked row by row with the selection's own clock, threshold
  // and questions. This covers the rows that were not candidates too.
  for (const auto& r : rows)
    EXPECT_EQ(pass.guards(r, kMay1, 21, o.held), selection_guards(r, copies, kMay1, 21, o.held)) << r.dump();
  // The in-progress epics, kept for the worked set first asked, answer afresh for another.
  const IdSet progress = epics_with_child_progress(copies);
  // The sets alternate so that an answer kept from the previous question, or from the first one,
  // would be wrong at the next step.
  for (const IdSet& worked : {IdSet{}, IdSet{"member"}, IdSet{}, IdSet{"member"}})
    EXPECT_EQ(pass.in_progress_epics(worked), in_progress_epic_ids(rows, copies, progress, worked));
  EXPECT_EQ(pass.in_progress_epics(IdSet{"member"}), IdSet{"epic"});

  // The kept rows in the order the whole-table sort key gives them.
  const auto kept_ids = ids_of(*plain);
  std::vector<Json> kept;
  // Filtering by id lets both rows named dup through, which is why the expected order holds that
  // id twice.
  for (const auto& r : rows)
    if (std::find(kept_ids.begin(), kept_ids.end(), r["id"].get<std::string>()) != kept_ids.end()) kept.push_back(r);
  // The whole store is passed beside the kept rows because the epic is not among them, and without
  // it the members would lose their raised priority.
  auto [ordered, tables] = order_by_selection_key(kept, rows, copies, {}, kMay1);
  std::vector<std::string> want;
  for (const auto& r : ordered) want.push_back(r["id"].get<std::string>());
  EXPECT_EQ(ids_of(*plain), want);
  // The epic's members first (the repeated id twice), then loose nodes by priority.
  EXPECT_EQ(ids_of(*plain), (std::vector<std::string>{"member", "dup", "dup", "loose", "planned"}));
  std::vector<std::string> reasons;
  for (const auto& d : plain->drops) reasons.push_back(d.id + " " + d.reason);
  // holder has a hold in its own plan but falls earlier, as a container, because under-hold names
  // it as parent. The rest fall to the guards and stand in store order. epic and gone are not
  // ready, so they are not listed.
  EXPECT_EQ(reasons, (std::vector<std::string>{"holder container", "under-hold dispatch-hold:holder",
                                               "stranded dead-ancestor:gone", "old stale-quarantine",
                                               "drafted design-stage", "inside contained:loose", "asked held:q-1"}));

  // A pass over other rows is not this selection's.
  const auto others = rows_of(R"([{"id": "member", "status": "done"}])");
  // The only row here is a done `member`. If its tables were used for the other store, the ready
  // row of that id could be misjudged; the reply has to equal the one made without a pass.
  RowPass foreign(others);
  auto separate = select(rows, o, &foreign);
  ASSERT_TRUE(separate);
  EXPECT_EQ(separate->rows, plain->rows);
}

TEST(RowPass, OneWalkTablesAnswerAsTheirOwnFunctions) {
  // Siblings apart and side by side, a child contained in its parent, blockers
  // named by open, closed and superseded rows, a row that is not an object, and
  // progress under parents that are and are not epics.
  const auto rows = rows_of(R"([
    {"id": "e", "type": "epic", "priority": "p1", "status": "ready"},
    {"id": "a", "parent": "e", "status": "in_progress", "blocked_by": ["x", "y", 3]},
    {"id": "b", "parent": "f", "status": "ready", "blocked_by": []},
    {"id": "c", "parent": "e", "status": "ready", "blocked_by": ["x"], "completed_at": "2024-05-01"},
    {"id": "d", "parent": "e", "contained_in": "e", "status": "done", "blocked_by": ["y"]},
    {"id": "g", "parent": "h", "contained_in": "h", "session_id": "s"},
    {"id": "i", "parent": "f", "blocked_by": ["x"], "superseded_by": "j", "supersession": {"verified_at": "t"}},
    {"id": "k", "parent": "f", "blocked_by": "x"},
    [1, 2],
    {"id": "f", "type": "epic", "priority": "p2", "status": "ready"},
    {"id": "m", "parent": "f", "completed_at": "2024-05-02"}])");
  RowPass pass(rows);
  const RowIndex copies = index_of(rows);
  EXPECT_EQ(pass.containers(), container_ids(rows));
  // h is a parent but not a container, since its only child g is also contained in it. e keeps its
  // place through a and c, although d is contained in it.
  EXPECT_EQ(pass.containers(), (IdSet{"e", "f"}));
  EXPECT_EQ(pass.parents(), (IdSet{"e", "f", "h"}));
  EXPECT_EQ(pass.fanout(), dependents_fanout(rows));
  // x is counted for a alone: c has completed_at, i is superseded, and k gives a bare text where a
  // list is needed. y is counted for a and also for d, whose status is done but which has no
  // completed_at. The number 3 is passed over.
  EXPECT_EQ(pass.fanout(), (std::map<std::string, std::size_t>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(pass.progress(), epics_with_child_progress(copies));
  // Progress is collected by parent id without asking whether that row is an epic or exists: h is
  // no row at all, and a session_id on g is enough to list it. The narrowing to real epics comes
  // in in_progress_epics, whose answer has no h.
  EXPECT_EQ(pass.progress(), (IdSet{"e", "f", "h"}));
  for (const IdSet& worked : {IdSet{}, IdSet{"b"}, IdSet{"b", "k"}})
    EXPECT_EQ(pass.in_progress_epics(worked), in_progress_epic_ids(rows, copies, epics_with_child_progress(copies), worked));
  EXPECT_EQ(pass.in_progress_epics(IdSet{"b"}), (IdSet{"e", "f"}));
}

// The first round may fill what the pass keeps about holds above a row, and the second has to get
// the same answers from it. b1, b2 and b3 share one held ancestor, so an answer kept for one is of
// use to the others.
TEST(RowPass, HoldsAboveAreReadOnceAndAnswerAsAFreshWalk) {
  // Siblings and a grandchild under an invalid hold, siblings under a valid one
  // reached through containment, and rows under no hold at all.
  const auto rows = rows_of(R"([
    {"id": "bad", "dispatch_hold": {"reason": "r"}},
    {"id": "b1", "parent": "bad"}, {"id": "b2", "parent": "bad"}, {"id": "b3", "parent": "b1"},
    {"id": "good", "dispatch_hold": {"reason": "r", "release_when": "w", "set_by": "s", "review_on": "2999-01-01"}},
    {"id": "g1", "contained_in": "good", "parent": "free"}, {"id": "g2", "contained_in": "good"},
    {"id": "free"}, {"id": "f1", "parent": "free"}])");
  const RowIndex copies = index_of(rows);
  RowPass pass(rows);
  for (int round = 0; round < 2; ++round)
    for (const auto& r : rows) EXPECT_EQ(pass.hold_verdict(r), dispatch_hold_verdict(r, copies)) << r.dump();
  using Verdict = std::optional<std::pair<std::string, bool>>;
  // Rows 3, 6 and 8 are b3, g2 and f1. The flag in the pair tells a valid hold from an invalid
  // one, and the text names the row that carries the hold, here a grandparent and a container. A
  // hold with a reason only is invalid but still gives a verdict.
  EXPECT_EQ(pass.hold_verdict(rows[3]), (Verdict{{"dispatch-hold-invalid:bad", false}}));
  EXPECT_EQ(pass.hold_verdict(rows[6]), (Verdict{{"dispatch-hold:good", true}}));
  EXPECT_EQ(pass.hold_verdict(rows[8]), Verdict{});
}

TEST(RowPass, MemberLookupsFollowEachRowsOwnOrder) {
  // Rows of one key order prime the place a key is looked for first; rows
  // holding their keys elsewhere, or not at all, still answer for themselves.
  const auto rows = rows_of(R"([
    {"id": "a", "status": "ready", "parent": "p", "priority": "p1"},
    {"id": "b", "status": "ready", "parent": "p", "priority": "p1"},
    {"priority": "p0", "parent": "q", "id": "c", "status": "idea"},
    {"id": "d", "status": "ready"},
    {"status": "ready", "id": "e", "priority": "p3", "parent": ""}])");
  struct Case {
    std::size_t row;
    const char* key;
    std::optional<Json> want;
  };
  // Absent and empty are kept apart: row 3 has no parent and gives a null pointer, while row 4 has
  // an empty parent and gives a pointer to that empty text.
  const Case cases[] = {{0, "parent", Json("p")},   {1, "parent", Json("p")},   {2, "parent", Json("q")},
                        {3, "parent", std::nullopt}, {4, "parent", Json("")},    {2, "priority", Json("p0")},
                        {0, "priority", Json("p1")}, {4, "priority", Json("p3")}, {3, "priority", std::nullopt},
                        {2, "status", Json("idea")}, {4, "id", Json("e")},        {1, "id", Json("b")}};
  // The whole list runs twice, so the second time each key is looked up after the others have been
  // asked for in rows of a different layout.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases) {
      const Json* got = row_member(rows[c.row], c.key);
      if (!c.want) {
        EXPECT_EQ(got, nullptr) << c.row << " " << c.key;
      } else {
        ASSERT_NE(got, nullptr) << c.row << " " << c.key;
        EXPECT_EQ(*got, *c.want) << c.row << " " << c.key;
      }
    }
  EXPECT_EQ(row_member(Json::array({1, 2}), "id"), nullptr);
}

// A Record gathers the looked-for members of one row once. It is checked against row_member by
// pointer, not by value, so it has to point into the row itself and is of use only while that row
// stays in place.
TEST(RowRecord, HoldsWhatEachMemberLookupFinds) {
  // Members in any order, of the wrong kinds, names that only share a length
  // or a first letter with a looked-for one, and rows that are not objects.
  const auto rows = rows_of(R"([
    {"id": "a", "status": "ready", "parent": "p", "rank": 3, "encounters": [{"voter_key": "v"}]},
    {"difficulty": "low", "rank": "x", "status": 7, "ids": "no", "i": 1, "project": null, "batch": [1]},
    {"sessions": [], "session_id": "s", "blocked_by": ["b"], "superseded_by": "z", "deferred_at": 0,
     "mission_id": "m", "roadmap_id": "r", "contained_in": "c", "completed_at": "", "pr_number": 12,
     "priority": "p0", "created_at": "2024-05-01", "touched_at": "2024-05-02", "parentx": "q"},
    {"cwd": "/w", "type": "epic", "types": "t", "orphan_ok": true, "plan_path": "p.md", "dispatch_hold": {"reason": "r"},
     "locked_at": "2024-05-01", "locked_by": "x", "cwds": 1, "plan": "q"},
    {},
    [1, 2],
    "text"])");
  namespace rf = row_record;
  const auto& names = rf::finder();
  for (const auto& r : rows) {
    const rf::Record rec(r);
    for (std::size_t f = 0; f < rf::kFields; ++f) {
      const Json* want = row_member(r, names.name(f));
      EXPECT_EQ(rec[static_cast<rf::Field>(f)], want) << r.dump() << " " << names.name(f);
    }
  }
  EXPECT_EQ(*rf::Record(rows[0]).text(rf::parent), "p");
  // A text lookup gives a null pointer when the member is there but is not a string, here the
  // number 7, so callers need no separate test of its kind.
  EXPECT_EQ(rf::Record(rows[1]).text(rf::status), nullptr);
  EXPECT_TRUE(rf::Record(rows[2]).text_is(rf::priority, "p0"));
  EXPECT_TRUE(rf::Record(rows[3]).text_is(rf::type, "epic"));

  // A reader over the rows' records finds what a lookup by name finds, for
  // the rows of its span and for rows from elsewhere alike.
  std::vector<rf::Record> records;
  for (const auto& r : rows) records.emplace_back(r);
  // The span ties row i to record i by position, from raw pointers into both vectors. The records
  // must be built in row order, and neither vector may grow or go away while the span is in use.
  const rf::RecordSpan span{rows.data(), rows.size(), records.data()};
  const rf::Reader over(&span), by_name;
  const auto copies = rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(span.of(rows[i]), &records[i]);
    // Rows are recognised by their address and not by their content: an equal copy has no record
    // in the span.
    EXPECT_EQ(span.of(copies[i]), nullptr);
    for (std::size_t f = 0; f < rf::kFields; ++f) {
      const auto field = static_cast<rf::Field>(f);
      EXPECT_EQ(over.get(rows[i], field), row_member(rows[i], names.name(f))) << i << " " << names.name(f);
      EXPECT_EQ(by_name.get(rows[i], field), row_member(rows[i], names.name(f))) << i << " " << names.name(f);
      // For a copy the reader has to look the member up in the row it was given. The pointers are
      // compared, so answering from the equal row inside the span would fail.
      EXPECT_EQ(over.get(copies[i], field), row_member(copies[i], names.name(f))) << i << " " << names.name(f);
    }
  }
}

}  // namespace select_t
}  // namespace jiv::backlog_ready
