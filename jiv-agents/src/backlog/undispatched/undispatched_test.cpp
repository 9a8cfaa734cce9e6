/*
 * Checks which rows the classification admits, the shape and order of its report, its scopes and
 * failures, and the merge of missed rows. Cases start from a row that would be admitted and change
 * a field or add a claim, blocker or child around it, so a wrong answer points at one rule.
 * Classification runs on rows and claims built in memory. One test also runs the ready selection
 * first on a shared pass, to show that what it leaves there does not alter the report.
 */
#include "backlog/undispatched/undispatched.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/select.h"

namespace {

using jiv::json_text::Json;
using namespace jiv::backlog::undispatched;

// A row that is admitted as it stands. Fields in `extra` replace the defaults, so passing null for
// `plan_path` leaves the key present with a null value.
Json leaf(const std::string& id, Json extra = Json::object()) {
  Json row{{"id", id}, {"status", "ready"}, {"plan_path", "plans/" + id + ".md"}, {"type", "task"}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// Keeps the order of the report, so callers can check sorting as well as membership; repeated ids
// stay repeated.
std::vector<std::string> ids(const Json& report) {
  std::vector<std::string> out;
  for (const auto& r : report.at("rows")) out.push_back(r.at("id").get<std::string>());
  return out;
}

// A complete hold whose review date lies far ahead, so the outcome does not depend on the day the
// test runs.
Json hold() {
  return Json{{"reason", "wait"}, {"release_when", "v2"}, {"set_by", "operator"}, {"review_on", "2999-01-01"}};
}

}  // namespace

// All cases are classified in one call, so they also have to leave each other alone. The ids
// differ because the result is looked up by id.
TEST(Classify, AdmitsOnlyReadyPlannedUnheldLeaves) {
  struct Case {
    const char* name;
    Json row;
    bool listed;
  };
  // Some cases depend on rows and claims added below: `o` and `p` are barred by claims, and `s` by
  // a child. Malformed values go both ways: `blocked_by` as plain text blocks nothing, while a
  // hold that is not an object still keeps `r` off the list.
  const std::vector<Case> cases = {
      {"plain", leaf("a"), true},
      {"status Ready", leaf("b", {{"status", "Ready"}}), false},
      {"blank plan", leaf("c", {{"plan_path", " \t "}}), false},
      {"no plan", leaf("d", {{"plan_path", nullptr}}), false},
      {"epic", leaf("e", {{"type", "epic"}}), false},
      {"completed", leaf("f", {{"completed_at", "2026-01-01"}}), false},
      {"pr 0 is none", leaf("g", {{"pr_number", 0}, {"additional_prs", Json::array({Json{{"number", 0}}, 5})}}), true},
      {"an extra pr", leaf("h", {{"additional_prs", Json::array({Json{{"number", 12}}})}}), false},
      {"batch", leaf("i", {{"batch", true}}), false},
      {"contained", leaf("j", {{"contained_in", "c-1"}}), false},
      {"unknown blocker", leaf("k", {{"blocked_by", Json::array({"nobody"})}}), false},
      {"done blocker", leaf("l", {{"blocked_by", Json::array({"done-1", 7})}}), true},
      {"completed blocker", leaf("m", {{"blocked_by", Json::array({"comp-1"})}}), true},
      {"open blocker", leaf("n", {{"blocked_by", Json::array({"open-1"})}}), false},
      {"claimed live", leaf("o"), false},
      {"claimed unknown", leaf("p"), false},
      {"own hold", leaf("q", {{"dispatch_hold", hold()}}), false},
      {"invalid hold", leaf("r", {{"dispatch_hold", "soon"}}), false},
      {"a parent", leaf("s"), false},
      {"blocked_by not a list", leaf("t", {{"blocked_by", "open-1"}}), true},
  };
  // Three blockers, finished by status, finished by completion alone, and unfinished, and then a
  // child that makes `s` a parent even though the child is done.
  std::vector<Json> rows = {Json{{"id", "done-1"}, {"status", "done"}},
                            Json{{"id", "comp-1"}, {"status", "in_progress"}, {"completed_at", "2026-01-01"}},
                            Json{{"id", "open-1"}, {"status", "in_progress"}},
                            Json{{"id", "child-of-s"}, {"status", "done"}, {"parent", "s"}}};
  for (const auto& c : cases) rows.push_back(c.row);
  // The claim on `p` has no state and still bars it. The last two keys name no node, yet they are
  // included in the count of four claims.
  const std::vector<Json> claims = {Json{{"key", "node:o"}, {"state", "live"}}, Json{{"key", "node:p"}},
                                    Json{{"key", "lane-slot:x"}}, Json{{"key", "node"}}};
  auto report = classify_planned_unclaimed(rows, claims);
  ASSERT_TRUE(report) << report.error();
  std::set<std::string> listed;
  for (const auto& id : ids(*report)) listed.insert(id);
  for (const auto& c : cases)
    EXPECT_EQ(listed.count(c.row["id"].get<std::string>()) == 1, c.listed) << c.name;
  EXPECT_EQ((*report)["entries_scanned"], rows.size());
  EXPECT_EQ((*report)["claims_scanned"], 4);
  // Collected in iteration order, since the order of the report's keys is part of what is checked.
  std::vector<std::string> keys;
  for (auto& [k, v] : report->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "status", "entries_scanned", "claims_scanned", "rows"}));
  EXPECT_EQ((*report)["source"], "jiv backlog undispatched --json");
}

TEST(Classify, ReportRowShapeAndOrder) {
  // Stored in reverse of the expected order, so the report cannot pass by simply keeping store
  // order.
  std::vector<Json> rows = {
      leaf("x-2", {{"title", "second"}, {"mission_id", nullptr}, {"dispatch_verb", "/target"}}),
      leaf("x-1"),
      leaf("x-0", {{"priority", "p0"}, {"domain", "core"}}),
  };
  auto report = classify_planned_unclaimed(rows, {});
  ASSERT_TRUE(report) << report.error();
  // p0 sorts first; the two p2 rows with equal keys come in id order.
  EXPECT_EQ(ids(*report), (std::vector<std::string>{"x-0", "x-1", "x-2"}));
  // Position 2 holds `x-2`, which sorts last.
  const Json& row = (*report)["rows"][2];
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  // The null `mission_id` is left out altogether, while `priority` and `domain`, which the row
  // lacks, are present as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "priority", "domain", "plan_path", "facts", "title", "dispatch_verb"}));
  EXPECT_TRUE(row["priority"].is_null());
  EXPECT_EQ(row["facts"].dump(),
            R"({"status_ready":true,"plan_finalized":true,"leaf":true,"completed":false,"has_pr":false,"batch_owner":false,"blocked":false,"contained":false,"claim_state":null})");
}

// `deep` hangs two levels below `ep`, so the parent case needs the walk to go through `mid`, which
// is not itself admitted because it is a parent and not ready. The scope `lonely` gives an empty
// list, since a node does not belong to its own descendants.
TEST(Classify, Scopes) {
  std::vector<Json> rows = {
      Json{{"id", "ep"}, {"type", "epic"}, {"status", "in_progress"}},
      Json{{"id", "mid"}, {"type", "feature"}, {"status", "in_progress"}, {"parent", "ep"}},
      leaf("deep", {{"parent", "mid"}, {"project", "jiv"}, {"mission_id", "m1"}}),
      leaf("top", {{"project", "other"}, {"roadmap_id", "r1"}}),
      leaf("lonely"),
  };
  struct Case {
    const char* name;
    Scope scope;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"none", {}, {"deep", "lonely", "top"}},
      {"project", {"jiv", {}, {}, {}}, {"deep"}},
      {"mission", {{}, "m1", {}, {}}, {"deep"}},
      {"roadmap", {{}, {}, "r1", {}}, {"top"}},
      {"parent at any depth", {{}, {}, {}, "ep"}, {"deep"}},
      {"parent without children", {{}, {}, {}, "lonely"}, {}},
  };
  for (const auto& c : cases) {
    auto report = classify_planned_unclaimed(rows, {}, c.scope);
    ASSERT_TRUE(report) << report.error();
    auto got = ids(*report);
    // The report comes in queue order, but only membership matters here, so both sides are in
    // plain id order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << c.name;
  }
}

// No rows and no claims is a valid call with an empty report, not a failure.
TEST(Classify, Failures) {
  auto empty = classify_planned_unclaimed({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["entries_scanned"], 0);
  EXPECT_TRUE((*empty)["rows"].empty());
  // Claim keys are checked even with no rows.
  auto bad_key = classify_planned_unclaimed({}, {Json{{"key", 3}}});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "claims unreadable: claim key is not a string");
  // An empty id, a number, a row that is not an object and a missing id all give the same error.
  // The good row ahead of each shows that no partial report is returned.
  for (const Json& row : {Json{{"id", ""}}, Json{{"id", 4}}, Json("text row"), Json{{"status", "ready"}}}) {
    auto bad = classify_planned_unclaimed({leaf("ok"), row}, {});
    ASSERT_FALSE(bad) << row.dump();
    EXPECT_EQ(bad.error(), "graph unreadable: entry id is not a string");
  }
}

// Both rows have the same id and therefore the same sort key, so only the stability of the sort
// keeps "first" ahead of "second".
TEST(Classify, RepeatedIdsAreJudgedOneByOne) {
  auto report = classify_planned_unclaimed({leaf("d", {{"title", "first"}}), leaf("d", {{"title", "second"}})}, {});
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["rows"].size(), 2u);
  EXPECT_EQ((*report)["rows"][0]["title"], "first");
}

// Expected to remain are `dup` twice and `low`. `loose` is claimed, and being unfinished it also
// blocks `blocked`. `held` has its own hold, and `under` is kept back by the hold on its parent
// `boss`.
TEST(Classify, APassSharedWithTheSelectionGivesTheSameReport) {
  // The selection runs first over the same rows and fills the pass's hold
  // verdicts and tables; the report is the one a classification of its own makes.
  const std::vector<Json> rows{
      Json{{"id", "epic"}, {"type", "epic"}, {"status", "in_progress"}, {"priority", "p0"}},
      leaf("low", {{"priority", "p3"}, {"parent", "epic"}}),
      leaf("loose", {{"priority", "p1"}}),
      leaf("held", {{"dispatch_hold", hold()}}),
      leaf("under", {{"parent", "boss"}}),
      Json{{"id", "boss"}, {"type", "feature"}, {"status", "ready"}, {"dispatch_hold", hold()}},
      leaf("blocked", {{"blocked_by", Json::array({"loose"})}}),
      leaf("dup", {{"title", "first"}}),
      leaf("dup", {{"title", "second"}, {"parent", "epic"}})};
  const std::vector<Json> claims{Json{{"key", "node:loose"}, {"state", "live"}}};
  auto own = classify_planned_unclaimed(rows, claims);
  ASSERT_TRUE(own);
  // Built over the same vector that is passed to both calls below; a pass over other rows would
  // not be shared.
  jiv::backlog_ready::RowPass pass(rows);
  jiv::backlog_ready::ReadyOpts opts;
  opts.all_projects = true;
  // Has to run before the shared classification, because the point is to hand over a pass that is
  // already filled.
  ASSERT_TRUE(jiv::backlog_ready::select(rows, opts, &pass));
  auto shared = classify_planned_unclaimed(rows, claims, {}, &pass);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["rows"], (*own)["rows"]);
  // `dup` has no priority and sorts as p2, ahead of `low` at p3.
  EXPECT_EQ(ids(*own), (std::vector<std::string>{"dup", "dup", "low"}));
}

// `b` is already among the rows and is not repeated, the row with the number 3 as its id is
// dropped, and `z` is added as often as it is offered.
TEST(PrependMissed, PutsTheReportsMissingRowsFirst) {
  Json report{{"rows", Json::array({Json{{"id", "b"}}, Json{{"id", "z"}}, Json{{"id", 3}}, Json{{"id", "z"}}})}};
  auto [combined, missed] = prepend_missed_rows({Json{{"id", "a"}}, Json{{"id", "b"}}}, report);
  auto id_list = [](const std::vector<Json>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(id_list(missed), (std::vector<std::string>{"z", "z"}));
  EXPECT_EQ(id_list(combined), (std::vector<std::string>{"z", "z", "a", "b"}));
  // A `rows` value that is not a list offers nothing, so the input comes back as it was.
  auto [same, none] = prepend_missed_rows({Json{{"id", "a"}}}, Json{{"rows", "not a list"}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same.size(), 1u);
  // The rows given in place answer as the report holding them does.
  std::vector<const Json*> offered;
  // The pointers refer to rows inside `report`, which therefore has to stay alive and unchanged
  // through the call.
  for (const auto& r : report["rows"]) offered.push_back(&r);
  auto [combined_in_place, missed_in_place] = prepend_missed_rows({Json{{"id", "a"}}, Json{{"id", "b"}}}, offered);
  EXPECT_EQ(missed_in_place, missed);
  EXPECT_EQ(combined_in_place, combined);
}
