// The ship classification and the flow scoreboard over small requests whose
// answers are worked out by hand: verdict classes, scoping, coverage, survival
// windows and follow-ups, the local weeks with their partial flags, cycle
// figures, open pull requests, waiting work and unlinked deliveries.
#include "backlog/scoreboard/scoreboard.h"
#include "backlog/scoreboard/local_time.h"

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::scoreboard {
namespace {

// Small JSON requests go through `classify`, and each test reads the section it is about:
// verdicts, coverage, survival or flow. For survival, `merged_days_before` writes the entries and
// `survival_of` wraps them in a request with a set now, so ages come out in whole days. Verdict
// cases call `classify_node` through `verdict_of`, and the time functions are called directly with
// a zone. A `Zone` is set before anything that reads local time.
Json J(const char* text) { return Json::parse(text); }

// Sets TZ for the test that holds it. It is not the `zone_time::Zone` that the time functions
// take; that one is built from the system zone and so has to be made after this.
struct Zone {
  explicit Zone(const char* tz) : env({{"TZ", std::string(tz)}}) {}
  testing::EnvScope env;
};

TEST(ShipClassification, AnEmptyRequestAndAnEmptyProjectScopeNothing) {
  Zone utc("UTC");
  // Null, an empty object, and a request whose members have the wrong types all have to give the
  // same answer; an empty project name counts as no project.
  for (const Json& request : {Json(), J("{}"), J(R"({"project":"","entries":"x","rows":{}})")}) {
    Json a = classify(request);
    EXPECT_EQ(a["by_node"], J("{}"));
    EXPECT_EQ(a["coverage"], J(R"({"nodes":0,"rows_with_node":0,"rows_without_node":0,"inferred_nodes":0})"));
    // The reason text contains a closing parenthesis followed by a quote, which would end a plain
    // raw string, hence the J delimiter.
    EXPECT_EQ(a["survival"], J(R"J({"available":false,"reason":"no causal telemetry (Wave 4 not shipped)"})J"));
    // Flow answers even without a now, whereas survival gives a reason instead of figures.
    EXPECT_EQ(a["flow"]["available"], true);
    EXPECT_EQ(a["flow"]["deliveries"]["total"], 0);
    EXPECT_FALSE(a.contains("scoped")) << request.dump();
    // The members are collected in output order, which is not alphabetical, so the check would
    // notice a container that sorts its keys.
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"by_node", "coverage", "survival", "flow"}));
  }
}

TEST(ShipClassification, AProjectScopesEntriesAndRecordsAndCountsTheRest) {
  Zone utc("UTC");
  Json a = classify(J(R"({"project":"p",
    "entries":[{"id":"a","project":"p"},{"project":"p"},{"id":"","project":"p"},{"id":"a","project":"p","status":"x"},
               {"id":"b","project":"q"},"junk"],
    "rows":[{"graph_node_id":"a","project":"p"},{"project":5},{"graph_node_id":"b","project":"q"},{},7]})"));
  // Two entries of p have a usable id. Of the rows, `{"project":5}`, `{}` and 7 name no project
  // and make 3 unattributed, and the row of q makes 1 for another project.
  const Json scope = J(R"({"project":"p","nodes":2,"unattributed_rows":3,"other_project_rows":1})");
  EXPECT_EQ(a["scoped"]["scope"], scope);
  // The scope keeps the repeated id, so it says 2 nodes, while the index is keyed by id and
  // `coverage` says 1.
  EXPECT_EQ(a["scoped"]["node_ids"], J(R"(["a","a"])"));
  // Entries without an id stay in the scoped list, though they add nothing to `node_ids`; only the
  // entry of q and the text "junk" drop out.
  EXPECT_EQ(a["scoped"]["entries"].size(), 4u);
  EXPECT_EQ(a["scoped"]["rows"], J(R"([{"graph_node_id":"a","project":"p"}])"));
  EXPECT_EQ(a["coverage"]["project_scope"], scope);
  EXPECT_EQ(a["coverage"]["nodes"], 1);
  EXPECT_EQ(a["coverage"]["rows_with_node"], 1);
  ASSERT_EQ(a["by_node"].size(), 1u);
  EXPECT_EQ(a["by_node"]["a"]["rows"], 1) << "the later entry of a repeated id stands";
}

// The verdict of node "n" from its entry's text ("" for none) and its records' array text.
Json verdict_of(const char* entry_text, const char* records_text, const std::vector<std::string>& doc,
                const std::vector<std::string>& delivery, const std::vector<std::string>& ship) {
  // `list` holds pointers into this array, so it has to stay alive and unchanged until the verdict
  // is made.
  const Json records = J(records_text);
  std::vector<const Json*> list;
  for (const Json& r : records) list.push_back(&r);
  const Json entry = *entry_text ? J(entry_text) : Json();
  // No entry and an empty entry are different cases: the first gives `node_known` false, and a
  // ship reason is then inferred as delivered; with "{}" the same reason is only unmerged.
  return classify_node(*entry_text ? &entry : nullptr, "n", list, doc, delivery, ship);
}

TEST(ShipClassification, VerdictClassesEvidenceAndShipTimes) {
  const std::vector<std::string> doc{"DoneAdvisory"}, delivery{"DoneDelivery"}, ship{"DonePRGreen", "DoneBatched"};
  // A merge beats what the records say, and `merged_at` beats `completed_at` as the ship time.
  // Without a merge the first record with a listed reason sets the class, so DonePRGreen followed
  // by DoneDelivery is unmerged. Costs count only as non-negative numbers: of -2, "3", true and 2
  // just the 2 is added. Reasons match by exact case, so "donePRGreen" is no evidence.
  struct Case {
    const char* entry;  // "" for none
    const char* records;
    const char* verdict;
  } cases[] = {
      {R"({"merge_status":"merged","merged_at":"M","completed_at":"C"})", "[]",
       R"({"node_id":"n","class":"merged","delivered":true,"confirmed":true,"evidence":"graph_merge","ship_ts":"M","node_known":true,"cost_usd":0.0,"cost_known":false,"rows":0})"},
      {R"({"merged_at":"M"})", R"([{"termination_reason":"DonePRGreen"}])",
       R"({"node_id":"n","class":"merged","delivered":true,"confirmed":true,"evidence":"graph_merge","ship_ts":"M","node_known":true,"cost_usd":0.0,"cost_known":false,"rows":1})"},
      {"{}", R"([{"termination_reason":"DoneAdvisory","completed":"T1","cost_usd":1.5}])",
       R"({"node_id":"n","class":"delivered_doc","delivered":true,"confirmed":true,"evidence":"doc_terminal","ship_ts":"T1","node_known":true,"cost_usd":1.5,"cost_known":true,"rows":1})"},
      {R"({"completed_at":"C"})",
       R"([{"termination_reason":"DonePRGreen","completed":"T1"},{"termination_reason":"DoneDelivery","completed":"T2"}])",
       R"({"node_id":"n","class":"unmerged","delivered":false,"confirmed":false,"evidence":"session_terminal","ship_ts":"C","node_known":true,"cost_usd":0.0,"cost_known":false,"rows":2})"},
      {"{}", R"([{"termination_reason":"DoneDelivery","completed":"T2"}])",
       R"({"node_id":"n","class":"delivered_delivery","delivered":true,"confirmed":true,"evidence":"delivery_terminal","ship_ts":"T2","node_known":true,"cost_usd":0.0,"cost_known":false,"rows":1})"},
      // The last record with evidence and a completion time gives the ship time.
      {"",
       R"([{"termination_reason":"DoneBatched","completed":"T1","cost_usd":-2},{"termination_reason":"NoWork","completed":"T9","cost_usd":"3"},
           {"termination_reason":"DoneBatched","completed":"","cost_usd":true},{"termination_reason":"DonePRGreen","completed":"T4","cost_usd":2}])",
       R"({"node_id":"n","class":"inferred","delivered":true,"confirmed":false,"evidence":"session_terminal","ship_ts":"T4","node_known":false,"cost_usd":2.0,"cost_known":true,"rows":4})"},
      {"{}", R"([{"termination_reason":"donePRGreen","completed":"T1"}])",
       R"({"node_id":"n","class":"no_evidence","delivered":false,"confirmed":false,"evidence":"none","ship_ts":null,"node_known":true,"cost_usd":0.0,"cost_known":false,"rows":1})"},
  };
  for (const Case& c : cases) {
    const Json v = verdict_of(c.entry, c.records, doc, delivery, ship);
    // Comparing dumps also pins the order of the members and the written form of numbers, such as
    // 0.0 rather than 0.
    EXPECT_EQ(v.dump(), J(c.verdict).dump()) << c.entry << " " << c.records;
  }
}

TEST(ShipClassification, VerdictEdgeCasesOfTheFieldsAndLists) {
  // "Both" sits in the doc and the ship lists: the earlier list counts.
  const std::vector<std::string> doc{"Doc", "Both"}, delivery{"Del"}, ship{"Ship", "Both"};
  // `merge_status` alone merges a node but gives no ship time. A cost of 0 or -0.0 is a known
  // cost, so `cost_known` tells a free run from one with no figure.
  struct Case {
    const char* entry;  // "" for none
    const char* records;
    const char* cls;
    const char* ship_ts;  // "" for null
    double cost;
    bool cost_known;
  } cases[] = {
      {R"({"merge_status":"merged"})", "[]", "merged", "", 0.0, false},
      // An empty merged_at neither merges nor stamps; completed_at stamps unchanged.
      {R"({"merged_at":"","completed_at":"2026-01-02 03:04"})", R"([{"termination_reason":"Del"}])",
       "delivered_delivery", "2026-01-02 03:04", 0.0, false},
      // The first row's kind stays, the later row's completion replaces the stamp.
      {"", R"([{"termination_reason":"Ship","completed":"T1"},{"termination_reason":"Doc","completed":"T2"}])", "inferred",
       "T2", 0.0, false},
      {"{}", R"([{"termination_reason":"Ship","completed":"T1"}])", "unmerged", "T1", 0.0, false},
      {"{}", R"([{"termination_reason":"Both"}])", "delivered_doc", "", 0.0, false},
      {"{}", R"([{"cost_usd":1.5},{"cost_usd":-2},{"cost_usd":"3"}])", "no_evidence", "", 1.5, true},
      {"{}", R"([{"cost_usd":0},{"cost_usd":-0.0}])", "no_evidence", "", 0.0, true},
      // Empty, non-text and unlisted reasons give no kind and no stamp.
      {"{}", R"([{"termination_reason":"","completed":"A"},{"termination_reason":7,"completed":"B"},
                 {"termination_reason":"Other","completed":"C"}])", "no_evidence", "", 0.0, false},
  };
  for (const Case& c : cases) {
    const Json v = verdict_of(c.entry, c.records, doc, delivery, ship);
    EXPECT_EQ(v["class"], c.cls) << c.records;
    // The empty text in the table stands for null; a verdict never carries an empty ship time in
    // these cases.
    EXPECT_EQ(v["ship_ts"], *c.ship_ts ? Json(c.ship_ts) : Json()) << c.records;
    EXPECT_EQ(v["cost_usd"].get<double>(), c.cost) << c.records;
    EXPECT_EQ(v["cost_known"], c.cost_known) << c.records;
    // Records without evidence or cost are counted in `rows` as well.
    EXPECT_EQ(v["rows"], J(c.records).size());
  }
  // A sum past the largest float is written as null.
  const Json huge = J(R"([{"cost_usd":1e308},{"cost_usd":1e308}])");
  // 1e308 + 1e308 passes the largest double, about 1.8e308, and becomes infinity, which JSON
  // cannot write as a number.
  const Json v = classify_node(nullptr, "n", {&huge[0], &huge[1]}, doc, delivery, ship);
  EXPECT_EQ(v.dump().find(R"("cost_usd":null)") != std::string::npos, true) << v.dump();
}

TEST(ShipClassification, VerdictsFollowTheIndexThenRecordsWithoutEntries) {
  Zone utc("UTC");
  // Entries come out sorted by id, a before b, and the nodes known only from records follow in
  // their own sorted order, y before z, whatever order the request had.
  Json a = classify(J(R"({"entries":[{"id":"b"},{"id":"a"}],
    "rows":[{"graph_node_id":"z","termination_reason":"DonePRGreen"},{"graph_node_id":""},{"graph_node_id":"a"},{"graph_node_id":"y"}]})"));
  std::vector<std::string> order;
  for (const auto& [k, v] : a["by_node"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "y", "z"}));
  EXPECT_EQ(a["by_node"]["y"]["node_known"], false);
  EXPECT_EQ(a["by_node"]["z"]["class"], "inferred");
  // `nodes` counts entries only, so y and z are not among the 2. Their rows do count as having a
  // node, while the empty id does not. Of the two only z has a ship reason and is inferred.
  EXPECT_EQ(a["coverage"], J(R"({"nodes":2,"rows_with_node":3,"rows_without_node":1,"inferred_nodes":1})"));
}

TEST(ShipClassification, IsShipTerminalReadsTheExactNames) {
  for (const char* yes : {"DonePRGreen", "DoneBatched"}) EXPECT_TRUE(is_ship_terminal(yes)) << yes;
  // The advisory and delivery reasons can deliver a node elsewhere but are not in the ship family;
  // a trailing space or another case also fails.
  for (const char* no : {"donePRGreen", "DoneDelivery", "DoneAdvisory", "", "DonePRGreen ", "Shipped"})
    EXPECT_FALSE(is_ship_terminal(no)) << no;
}

// Entries merged `days` days before 2026-03-15T00:00:00Z.
std::string merged_days_before(const char* id, int days, const char* extra = "") {
  // The same instant as the now text in `survival_of`; the two have to change together, or the day
  // counts no longer mean an age.
  const std::int64_t now = 1773532800;
  const std::int64_t at = now - static_cast<std::int64_t>(days) * 86400;
  char buf[64];
  const time_t t = at;
  // `gmtime` gives universal time whatever TZ says, which the literal Z requires.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // `extra` is pasted before the closing brace, so it has to bring its own leading comma.
  return std::string(R"({"id":")") + id + R"(","merged_at":")" + buf + "\"" + extra + "}";
}

// `more` adds members to the request and, like `extra`, starts with a comma. Entries are already
// joined by commas when they get here.
Json survival_of(const std::string& entries, const std::string& more = "") {
  return classify(Json::parse(R"({"now":"2026-03-15T00:00:00Z","entries":[)" + entries + "]" + more + "}"))["survival"];
}

TEST(ShipClassification, SurvivalReasonsWhenItCannotBeComputed) {
  Zone utc("UTC");
  // The node shipped, but no entry has a `reverted` or `caused_by` member, so survival cannot be
  // told from silence. This reason comes before the others: the empty request gives it too, though
  // it has neither shipped nodes nor a now.
  EXPECT_EQ(survival_of(merged_days_before("a", 20))["reason"], "no causal telemetry (Wave 4 not shipped)");
  EXPECT_EQ(survival_of(R"({"id":"a","reverted":null})")["reason"], "no shipped nodes in window");
  const std::string node = merged_days_before("a", 20, R"(,"reverted":null)");
  // A missing now and an unreadable one are treated alike; survival does not fall back to the
  // clock.
  EXPECT_EQ(classify(Json::parse("{\"entries\":[" + node + "]}"))["survival"]["reason"], "no usable now");
  EXPECT_EQ(classify(Json::parse("{\"now\":\"soon\",\"entries\":[" + node + "]}"))["survival"]["reason"],
            "no usable now");
  // A follow-up period whose seconds leave 64 bits cannot be measured.
  EXPECT_EQ(survival_of(node, R"(,"followup_days":9223372036854775807)")["reason"], "no usable now");
}

// The default period is 14 days: a node merged 13 days ago is pending, one merged exactly 14 days
// ago is judged. In the second part S plus 14 days is 9 March. Node a falls to f1 on that very
// second, c to the undated f3 and d to its revert, while f2 comes a second too early to touch b.
// So 1 of 4 survives, 25 percent.
TEST(ShipClassification, SurvivalMaturesAtTheFollowUpPeriodAndCountsFollowUpsInsideIt) {
  Zone utc("UTC");
  // One null `reverted` is telemetry enough and marks nothing reverted.
  EXPECT_EQ(survival_of(merged_days_before("a", 13, R"(,"reverted":null)") + "," + merged_days_before("b", 14)),
            J(R"({"available":true,"survived":1,"shipped_nodes":1,"rate_pct":100,"pending":1})"));
  // S is 2026-02-23T00:00:00Z for each node.
  const std::string nodes = merged_days_before("a", 20) + "," + merged_days_before("b", 20) + "," +
                            merged_days_before("c", 20) + "," + merged_days_before("d", 20, R"(,"reverted":true)") +
                            R"(,{"id":"f1","caused_by":"a","created_at":"2026-03-09T00:00:00Z"})"
                            R"(,{"id":"f2","caused_by":"b","created_at":"2026-02-22T23:59:59Z"})"
                            R"(,{"id":"f3","caused_by":"c"})";
  // The node has no entry, so its ship is only inferred; it stays pending and out of the 4
  // although its date is more than 14 days back.
  const std::string inferred = R"(,"rows":[{"graph_node_id":"e","termination_reason":"DonePRGreen","completed":"2026-01-01T00:00:00Z"}])";
  EXPECT_EQ(survival_of(nodes, inferred),
            J(R"({"available":true,"survived":1,"shipped_nodes":4,"rate_pct":25,"pending":1})"))
      << "a follow-up exactly W after S counts, one before S does not, one without a time does";
}

TEST(ShipClassification, SurvivalRatesAndTheFollowUpPeriodReading) {
  Zone utc("UTC");
  // Builds `n` nodes merged 30 days ago, well past the period, with the first `reverted` of them
  // marked true. The others say false, which is telemetry but no revert.
  auto matured = [](int n, int reverted) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const std::string id = "n" + std::to_string(i);
      out += (i ? "," : "") + merged_days_before(id.c_str(), 30, i < reverted ? R"(,"reverted":true)" : R"(,"reverted":false)");
    }
    return out;
  };
  // Two of three survive: 66.67 becomes 67.
  EXPECT_EQ(survival_of(matured(3, 1))["rate_pct"], 67);
  // One of eight survives. The provider scoreboard rounds an exact half to the even number and
  // would give 12 here.
  EXPECT_EQ(survival_of(matured(8, 7))["rate_pct"], 13) << "12.5 rounds away from zero";
  const std::string ten_days = merged_days_before("a", 10, R"(,"reverted":null)");
  // None of these is a whole number that fits a signed 64-bit value, so the period stays at 14 and
  // a ten-day-old node is still pending. Had any been read as 7 or less, the count would be 1.
  for (const char* days : {"2.5", "7.0", "\"7\"", "18446744073709551615"})
    EXPECT_EQ(survival_of(ten_days, std::string(R"(,"followup_days":)") + days)["shipped_nodes"], 0) << days;
  // The same node is judged once the period really is 7 days.
  EXPECT_EQ(survival_of(ten_days, R"(,"followup_days":7)")["shipped_nodes"], 1);
  // A negative period matures work shipped up to a day ahead; no dated entry is then a follow-up.
  const std::string ahead = R"({"id":"a","merged_at":"2026-03-15T12:00:00Z","reverted":null},)"
                            R"({"id":"f","caused_by":"a","created_at":"2026-03-15T13:00:00Z"})";
  // With -1 the cut-off is now plus a day, midnight on 16 March, so the ship at noon on the 15th
  // is mature. Its follow-up span would end a day before it starts, so the entry made an hour
  // later does not count.
  EXPECT_EQ(survival_of(ahead, R"(,"followup_days":-1)"),
            J(R"({"available":true,"survived":1,"shipped_nodes":1,"rate_pct":100,"pending":0})"));
}

TEST(FlowScoreboard, NonPositiveWindows) {
  Zone utc("UTC");
  // Zero is refused like a negative number, unlike the provider scoreboard, where zero days still
  // hold the end itself.
  for (const char* days : {"0", "-3"})
    EXPECT_EQ(classify(Json::parse(std::string(R"({"since_days":)") + days + "}"))["flow"],
              J(R"({"available":false,"reason":"non-positive window"})"))
        << days;
}

// Both window ends are included: e1 and e2 sit on them and count, e3 is a second early. With e5,
// e6 and e7 that makes 5 code deliveries, and e4 is a doc delivery through its record. The node
// "ghost" has a ship record but no entry, so it does not add to the total of 6.
TEST(FlowScoreboard, WeeksDeliveriesCycleOpenPullRequestsWaitingAndUnlinked) {
  Zone utc("UTC");
  // Now is Wednesday 2026-03-18T12:00:00Z; the window starts 2026-02-18T12:00:00Z.
  Json a = classify(J(R"({"now":"2026-03-18T12:00:00Z",
    "entries":[
      {"id":"e1","merged_at":"2026-02-18T12:00:00Z","created_at":"2026-02-16T12:00:00Z"},
      {"id":"e2","merged_at":"2026-03-18T12:00:00Z","created_at":"2026-03-08T12:00:00Z"},
      {"id":"e3","merged_at":"2026-02-18T11:59:59Z","created_at":"2026-02-01T00:00:00Z"},
      {"id":"e4"},
      {"id":"e5","merged_at":"2026-03-03T00:00:00Z","created_at":"2026-03-02T00:00:00Z"},
      {"id":"e6","merged_at":"2026-03-05T00:00:00Z","created_at":"2026-03-01T00:00:00Z"},
      {"id":"e7","merged_at":"2026-03-04T00:00:00Z","created_at":"2026-03-06T00:00:00Z"},
      {"id":"o1","pr_number":12,"merged_at":null},
      {"id":"o2","pr_number":""},
      {"id":"o3","pr_number":12,"status":"in_review","created_at":"2026-03-13T00:00:00Z"},
      {"id":"o4","pr_number":"13","created_at":"2027-01-01T00:00:00Z"},
      {"id":"o5","status":"claimed","created_at":"2026-01-01T00:00:00Z"},
      {"id":"o6","status":"blocked"}],
    "rows":[
      {"graph_node_id":"e4","termination_reason":"DoneAdvisory","completed":"2026-03-10T00:00:00Z"},
      {"graph_node_id":"ghost","termination_reason":"DonePRGreen","completed":"2026-03-10T00:00:00Z"},
      {"pr_number":7,"termination_reason":"DoneBatched","completed":"2026-03-10T00:00:00Z"},
      {"pr_number":7,"termination_reason":"NoWork","completed":"2026-03-10T00:00:00Z"},
      {"pr_number":7.5,"termination_reason":"DoneBatched","completed":"2026-03-10T00:00:00Z"},
      {"pr_number":"","termination_reason":"DoneBatched","completed":"2026-03-10T00:00:00Z"},
      {"graph_node_id":"","pr_number":"9","termination_reason":"DoneDelivery","completed":"2026-02-18T11:59:59Z"}]})"));
  const Json& f = a["flow"];
  EXPECT_EQ(f["window"], J(R"({"since_days":28,"start":"2026-02-18","end":"2026-03-18","week_start":"monday","tz_offset":"+00:00"})"));
  // The weeks are whole local weeks from Monday. The first begins before the window does and the
  // last has not ended, so both are partial. Weeks without deliveries are listed with zeros, which
  // keeps the series free of gaps.
  EXPECT_EQ(f["deliveries"], J(R"({"total":6,"code":5,"doc":1,"weeks":[
      {"week_start":"2026-02-16","code":1,"doc":0,"partial":true},
      {"week_start":"2026-02-23","code":0,"doc":0,"partial":false},
      {"week_start":"2026-03-02","code":3,"doc":0,"partial":false},
      {"week_start":"2026-03-09","code":0,"doc":1,"partial":false},
      {"week_start":"2026-03-16","code":1,"doc":0,"partial":true}]})"));
  // e1, e2, e5 and e6 took 2, 10, 1 and 4 days; e7 was created after its merge and is left out.
  // The median averages the middle pair of 1 2 4 10, giving 3.0, and p85 takes rank 4 of 4, giving
  // 10.0.
  EXPECT_EQ(f["cycle"].dump(), R"({"median_days":3.0,"p85_days":10.0,"n":4})");
  // o3 is 5.5 days old, counted as 5 whole days. o4 is dated after now and gives no age.
  EXPECT_EQ(f["open_prs"], J(R"({"count":2,"oldest_age_days":5})"));
  // A claimed node is not counted as in progress. A blocked one without `created_at` is counted,
  // but its age is null.
  EXPECT_EQ(f["waiting"], J(R"({"in_progress":{"count":0,"oldest_age_days":null},
      "in_review":{"count":1,"oldest_age_days":5},"blocked":{"count":1,"oldest_age_days":null}})"));
  EXPECT_EQ(f["coverage"], J(R"({"nodes":13,"rows":7,"unlinked":2,"age_basis":"node created_at"})"));
}

TEST(FlowScoreboard, OneCycleValueAndNoneAtAll) {
  Zone utc("UTC");
  Json one = classify(J(R"({"now":"2026-03-18T12:00:00Z",
      "entries":[{"id":"a","merged_at":"2026-03-10T06:00:00Z","created_at":"2026-03-08T00:00:00Z"}]})"));
  // From 8 March 00:00 to 10 March 06:00 is 2.25 days, written as 2.3. A single value is both the
  // median and the p85.
  EXPECT_EQ(one["flow"]["cycle"].dump(), R"({"median_days":2.3,"p85_days":2.3,"n":1})");
  // With no cycle to measure, the section becomes a reason rather than figures over nothing.
  Json none = classify(J(R"({"now":"2026-03-18T12:00:00Z"})"));
  EXPECT_EQ(none["flow"]["cycle"],
            J(R"({"available":false,"reason":"no merged PR with created_at and merged_at in window"})"));
}

TEST(FlowScoreboard, LocalDatesOffsetsAndAMondayWhoseMidnightDoesNotExist) {
  {
    // The inner block ends this zone before the next one is set. The now text has no offset, so it
    // is read as Paris summer time.
    Zone paris("Europe/Paris");
    Json f = classify(J(R"({"now":"2026-07-08T12:00:00","since_days":7})"))["flow"];
    EXPECT_EQ(f["window"]["tz_offset"], "+02:00");
    EXPECT_EQ(f["window"]["start"], "2026-07-01");
    EXPECT_EQ(f["window"]["end"], "2026-07-08");
  }
  // Sao Paulo's clocks went from 00:00 to 01:00 on Monday 1997-10-06.
  Zone sao_paulo("America/Sao_Paulo");
  // The window opens on Wednesday 24 September, inside the week of the 22nd. The list stops after
  // 29 September because the next Monday has no midnight to start from, so the weeks of 13 and 20
  // October are not listed either.
  Json f = classify(J(R"({"now":"1997-10-22T12:00:00-02:00"})"))["flow"];
  EXPECT_EQ(f["deliveries"]["weeks"], J(R"([{"week_start":"1997-09-22","code":0,"doc":0,"partial":true},
      {"week_start":"1997-09-29","code":0,"doc":0,"partial":false}])"));
}

TEST(FlowScoreboard, TimestampsAndWeekStarts) {
  Zone paris("Europe/Paris");
  // Made after TZ is set, so that it stands for Paris; the calls below are given it explicitly.
  const zone_time::Zone zone = local_time::system_zone();
  // A space for the T and a small z are accepted. A local time that the clocks skip or pass twice
  // names no single instant and gives none. A date alone is refused here, though the provider's
  // `parse_local` reads it, and so is a point with no digits after it.
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"2026-01-01T00:00:00.999Z", 1767225600},
      {"2026-01-01T01:00:00+01:00", 1767225600},
      {"2026-01-01 00:00:00z", 1767225600},
      {"2026-01-01T01:00:00", 1767225600},   // local, +01:00 in winter
      {"2026-01-01T01:00:00.5", 1767225600},
      {"2026-03-29T02:30:00", std::nullopt},  // in the spring gap
      {"2026-10-25T02:30:00", std::nullopt},  // twice in the autumn
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_secs(c.text, zone), c.secs) << c.text;
  // Sunday 2026-03-22 23:30 local is still the week of Monday the 16th.
  EXPECT_EQ(week_start_of(1774218600, zone), "2026-03-16");
  EXPECT_EQ(week_start_secs(1774218600, zone), 1773615600);  // 2026-03-16T00:00:00+01:00
  // Monday's midnight belongs to the week it starts. In universal time this instant is still
  // Sunday the 15th at 23:00, so a week taken without the zone would be that of 9 March.
  EXPECT_EQ(week_start_of(1773615600, zone), "2026-03-16");
  // An instant far past the calendar's range gives no week instead of a wrapped date.
  EXPECT_FALSE(week_start_of(std::numeric_limits<std::int64_t>::max(), zone));
}

}  // namespace
}  // namespace jiv::scoreboard
