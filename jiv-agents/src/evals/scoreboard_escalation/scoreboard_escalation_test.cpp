// The escalation scoreboard's fold and its text table, at a fixed now and zone.
#include <gtest/gtest.h>

#include <string>

#include "base/testkit/test_env.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"

namespace jiv::scoreboard_escalation {
namespace {

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
Json ej(const std::string& text) { return *json_text::parse(text); }
std::string edump(const Json& v) { return json_text::compact_dumps(v, false); }

// The view of `input` (an object's members without braces) at a fixed now in UTC.
Json view_of(const std::string& members, const char* now = "2025-03-10T00:00:00Z") {
  // The zone must be set before view() runs, since times are compared in the local zone; it is put
  // back when this helper returns.
  testing::EnvScope zone{{{"TZ", std::string("UTC")}}};
  auto r = view(ej(std::string(R"({"now":")") + now + "\"" + (members.empty() ? "" : "," + members) + "}"));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // After a failure the null value makes the caller's at() throw, so the test stops there instead
  // of reading a made-up result.
  return r ? *r : Json();
}

// A delegated event with its node and model inside "data" and its time at the top level. A null
// `model` or `ts` leaves the key out altogether, which is how the tests make unnamed and undated
// escalations.
std::string esc(const char* node, const char* model, const char* ts) {
  std::string e = R"({"type":"delegated","data":{"node_id":")" + std::string(node) +
                  R"(","handoff_kind":"capability_escalation")";
  if (model != nullptr) e += R"(,"model":")" + std::string(model) + "\"";
  e += "}";
  if (ts != nullptr) e += R"(,"ts":")" + std::string(ts) + "\"";
  return e + "}";
}

// A ledger execution with its keys at the top level. The cost goes through edump so that it is
// written as a JSON number, and a null `model` leaves the key out.
std::string exec(const char* node, const char* model, const char* completed, double cost) {
  std::string e = R"({"type":"execution","graph_node_id":")" + std::string(node) + R"(","completed":")" + completed +
                  R"(","cost_usd":)" + edump(Json(cost));
  if (model != nullptr) e += R"(,"model":")" + std::string(model) + "\"";
  return e + "}";
}

TEST(ScoreboardEscalation, NoInputIsTheNoDataShape) {
  const Json r = view_of("");
  EXPECT_EQ(edump(r.at("view")), R"({"state":"no_data","since_days":28,"nodes":0})");
  EXPECT_EQ(r.at("text"), "jiv-agents scoreboard-escalation (last 28d)\n\n  no node outcomes in window.\n");
}

TEST(ScoreboardEscalation, EscalationsAreDelegatedCapabilityEscalationsOnly) {
  struct Case {
    const char* name;
    std::string event;
    bool counted;
  } cases[] = {
      {"data keys", esc("n1", "m", nullptr), true},
      {"top-level keys", R"({"type":"delegated","node_id":"n1","handoff_kind":"capability_escalation"})", true},
      {"kind when there is no type", R"({"kind":"delegated","node_id":"n1","handoff_kind":"capability_escalation"})", true},
      {"kind unread beside a string type", R"({"type":"note","kind":"delegated","node_id":"n1","handoff_kind":"capability_escalation"})", false},
      {"another handoff", R"({"type":"delegated","node_id":"n1","handoff_kind":"review"})", false},
      {"an empty node", R"({"type":"delegated","node_id":"","handoff_kind":"capability_escalation"})", false},
      {"a mistyped data key does not fall back",
       R"({"type":"delegated","node_id":"n1","data":{"node_id":7},"handoff_kind":"capability_escalation"})", false},
      {"out of the window", esc("n1", "m", "2024-01-01T00:00:00Z"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event is the only record, so one that does not count leaves the view with no nodes at
    // all and turns it into the no_data shape.
    const Json v = view_of(R"("events":[)" + c.event + "]").at("view");
    if (c.counted) {
      EXPECT_EQ(v.at("escalated_nodes"), 1);
      // A node with an escalation but no execution still gets a row, with a spend of zero.
      EXPECT_EQ(v.at("rows").at(0).at("spend_usd"), 0.0);
    } else {
      EXPECT_EQ(v.at("state"), "no_data");
    }
  }
  // an undated escalation counts even in a window of no days
  EXPECT_EQ(view_of(R"("since_days":0,"events":[)" + esc("n1", "m", nullptr) + "]").at("view").at("nodes"), 1);
}

TEST(ScoreboardEscalation, TheLatestDatedEscalationNamesTheModel) {
  struct Case {
    std::vector<std::string> events;
    const char* model;
  } cases[] = {
      {{esc("n", "a", "2025-03-05T10:00:00Z"), esc("n", "b", "2025-03-05T11:00:00Z")}, "b"},
      {{esc("n", "b", "2025-03-05T11:00:00Z"), esc("n", "a", "2025-03-05T10:00:00Z")}, "b"},
      {{esc("n", "a", "2025-03-05T10:00:00Z"), esc("n", "b", "2025-03-05T10:00:00Z")}, "a"},
      {{esc("n", "a", nullptr), esc("n", "b", "2025-03-05T10:00:00Z"), esc("n", "c", nullptr)}, "b"},
      {{esc("n", nullptr, "2025-03-05T10:00:00Z")}, "unknown"},
  };
  // The first two cases show that array order does not matter when the times differ. In the third
  // the times are equal and the first event wins. In the fourth a dated event beats undated ones
  // on either side of it, and in the last a missing model becomes "unknown".
  for (const auto& c : cases) {
    std::string list;
    for (const auto& e : c.events) list += (list.empty() ? "" : ",") + e;
    EXPECT_EQ(view_of(R"("events":[)" + list + "]").at("view").at("rows").at(0).at("model"), c.model) << list;
  }
  // escalated long before the window, executed inside it: escalated, under the escalation's model
  const Json v = view_of(R"("events":[)" + esc("n", "big", "2024-01-01T00:00:00Z") + R"(],"rows":[)" +
                         exec("n", "small", "2025-03-09T00:00:00Z", 2) + "]")
                     .at("view");
  // The old escalation could not bring the node into the window by itself; the execution does
  // that. Once the node is in, the escalation still decides both the class and the model, so "big"
  // wins over "small" while the cost of 2 comes from the execution.
  EXPECT_EQ(edump(v.at("rows").at(0)),
            R"({"model":"big","escalated":true,"nodes":1,"merged":0,"open":1,"merge_rate_pct":0,)"
            R"("median_hours_to_merge":null,"median_spend_usd":2.0,"spend_usd":2.0})");
}

TEST(ScoreboardEscalation, ExecutionsInTheWindowNameTheFirstModelAndSumTheirCosts) {
  // With now at midnight on the 10th, a one-day window runs from 2025-03-09T00:00:00 to
  // 2025-03-10T00:00:00 with both ends included: "edge" and "end" count, and "before" misses by
  // one second. The executions of "s" are listed newest first to show that time, not position,
  // picks the model.
  const Json v = view_of(R"("since_days":1,"rows":[)" + exec("s", "x", "2025-03-09T12:00:00Z", 1.5) + "," +
                         exec("s", "y", "2025-03-09T09:00:00Z", 2) + "," + exec("s", nullptr, "2025-03-09T08:00:00Z", 0.25) +
                         "," + exec("edge", "x", "2025-03-09T00:00:00Z", 1) + "," +
                         exec("end", "x", "2025-03-10T00:00:00Z", 1) + "," +
                         exec("before", "x", "2025-03-08T23:59:59Z", 100) + "," +
                         exec("bare", nullptr, "2025-03-09T01:00:00Z", 0.125) + "," +
                         R"({"type":"execution","data":{"graph_node_id":"viadata"},"completed":"2025-03-09T01:00:00Z","model":"x"},)"
                         R"({"type":"run","graph_node_id":"other","completed":"2025-03-09T01:00:00Z","model":"x"}])")
                     .at("view");
  // The five are s, edge, end, bare and viadata; the entry of type "run" is not an execution. Four
  // of them have a model, hence 80 percent.
  EXPECT_EQ(v.at("nodes"), 5);
  EXPECT_EQ(v.at("model_pct"), 80);
  const Json& rows = v.at("rows");
  ASSERT_EQ(rows.size(), 3u);
  // "unknown" is sorted like any other model name, so it comes before "x".
  EXPECT_EQ(rows[0].at("model"), "unknown");
  // The cost 0.125 is a tie at two decimals and goes up to 0.13.
  EXPECT_EQ(rows[0].at("spend_usd"), 0.13);
  EXPECT_EQ(rows[1].at("model"), "x");
  EXPECT_EQ(rows[1].at("nodes"), 3);
  EXPECT_EQ(rows[2].at("model"), "y");
  // The earliest execution of "s", at 08:00, names no model, so the one at 09:00 gives "y". The
  // costs of all three are summed: 1.5 + 2 + 0.25 = 3.75.
  EXPECT_EQ(rows[2].at("spend_usd"), 3.75);
}

TEST(ScoreboardEscalation, MergesCountInWholeMinutesAndRatesRoundHalfToEven) {
  // eight stayed nodes of model "m", merged by the table below
  std::string ledger, graph;
  // Each pair is merged_at and completed_at, null leaving out completed_at. Creation is at 10:00,
  // so 11:30:59 counts as 90 whole minutes.
  const char* merged[][2] = {{"2025-03-01T11:30:59Z", nullptr},  // 1.5 h, the seconds dropped
                             {"2025-03-01T14:00:00Z", nullptr},  // 4 h
                             {"bad", "2025-03-01T12:00:00Z"},    // completed_at stands in: 2 h
                             {"2025-03-01T09:00:00Z", nullptr}};  // before creation: merged, no hours
  for (int i = 0; i < 8; ++i) {
    const std::string id = "n" + std::to_string(i);
    ledger += (i ? "," : "") + exec(id.c_str(), "m", "2025-03-09T00:00:00Z", 1);
    std::string row = R"({"id":")" + id + R"(","created_at":"2025-03-01T10:00:00Z")";
    // The table has four rows, so the index must stay below 4. Nodes 4 to 7 get a graph row
    // without a merge status and count as open.
    if (i < 4) {
      row += R"(,"merge_status":"merged","merged_at":")" + std::string(merged[i][0]) + "\"";
      if (merged[i][1] != nullptr) row += R"(,"completed_at":")" + std::string(merged[i][1]) + "\"";
    }
    graph += (i ? "," : "") + row + "}";
  }
  const Json r = view_of(R"("rows":[)" + ledger + R"(],"entries":[)" + graph + "]");
  const Json& row = r.at("view").at("rows").at(0);
  // The node merged before its creation still counts as merged, though it adds no hours; so there
  // are four merges but only three durations.
  EXPECT_EQ(row.at("merged"), 4);
  EXPECT_EQ(row.at("open"), 4);
  EXPECT_EQ(row.at("merge_rate_pct"), 50);
  // hours [1.5, 4, 2]: the nearest-rank median
  EXPECT_EQ(row.at("median_hours_to_merge"), 2.0);

  struct Rate {
    int merged, nodes, pct;
  } rates[] = {{1, 8, 12}, {3, 8, 38}, {1, 3, 33}, {2, 3, 67}, {1, 2, 50}, {0, 1, 0}};
  for (const auto& rate : rates) {
    std::string l, g;
    for (int i = 0; i < rate.nodes; ++i) {
      const std::string id = "k" + std::to_string(i);
      l += (i ? "," : "") + exec(id.c_str(), "m", "2025-03-09T00:00:00Z", 0);
      // These rows have no creation time, so a merge counts towards the rate without giving any
      // hours.
      g += std::string(i ? "," : "") + R"({"id":")" + id + "\"" + (i < rate.merged ? R"(,"merge_status":"merged")" : "") + "}";
    }
    EXPECT_EQ(view_of(R"("rows":[)" + l + R"(],"entries":[)" + g + "]").at("view").at("rows").at(0).at("merge_rate_pct"),
              rate.pct)
        << rate.merged << "/" << rate.nodes;
  }
}

TEST(ScoreboardEscalation, RowsGoByModelWithTheEscalatedFirstAndRenderTheirTable) {
  // A name longer than its column is printed whole and pushes the rest of its row to the right.
  const std::string long_model(30, 'z');
  const Json r = view_of(R"("rows":[)" + exec("s1", "b", "2025-03-09T00:00:00Z", 0.125) + "," +
                         exec("s2", "a", "2025-03-09T00:00:00Z", -0.125) + "," +
                         exec("s3", long_model.c_str(), "2025-03-09T00:00:00Z", 1) + R"(],"events":[)" +
                         esc("e1", "a", "2025-03-09T00:00:00Z") + R"(],"entries":[{"id":"s1","merge_status":"merged",)"
                         R"("created_at":"2025-03-01T10:00:00Z","merged_at":"2025-03-01T11:30:59Z"}])");
  const Json& rows = r.at("view").at("rows");
  // Model "a" has one escalated node, e1, and one that stayed, s2. They are kept in separate rows,
  // and the escalated one comes first.
  EXPECT_EQ(rows[0].at("model"), "a");
  EXPECT_EQ(rows[0].at("escalated"), true);
  EXPECT_EQ(rows[1].at("model"), "a");
  // The tie at -0.125 is rounded away from zero, as the tie at 0.125 is in the row for "b".
  EXPECT_EQ(rows[1].at("spend_usd"), -0.13);
  EXPECT_EQ(rows[2].at("model"), "b");
  EXPECT_EQ(rows[2].at("spend_usd"), 0.13);
  // One amount of 0.125 appears as 0.12 under "med $/node" and as 0.13 under "spend$": the total
  // is rounded away from zero, while the median's tie goes to the even digit. The row for "a"
  // shows the same with its sign, -0.12 beside -0.13.
  EXPECT_EQ(r.at("text"),
            "jiv-agents scoreboard-escalation (last 28d)\n\n"
            "  nodes in window: 4 (escalated 1, stayed 3)\n"
            "  model attributed: 100% of nodes\n\n"
            "  model                     esc  nodes merged merge%  med hrs  med $/node    spend$\n"
            "  a                         yes      1      0      0      n/a        0.00      0.00\n"
            "  a                                  1      0      0      n/a       -0.12     -0.13\n"
            "  b                                  1      1    100     1.5h        0.12      0.13\n"
            "  " + long_model + "         1      0      0      n/a        1.00      1.00\n");
}

TEST(ScoreboardEscalation, NowAndTheWindowAreCheckedAndReadInTheLocalZone) {
  testing::EnvScope zone{{{"TZ", std::string("UTC")}}};
  auto bad = view(ej(R"({"now":"yesterday"})"));
  // This must be an ASSERT, because error() may be read only when the result holds no value.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unparseable now \"yesterday\"");
  // A hundred million days is more than 270,000 years, so the start of the window falls outside
  // the calendar.
  auto far = view(ej(R"({"now":"2025-03-01","since_days":100000000})"));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error(), "scoreboard: since_days 100000000 is out of range");
  // a date alone ends the window at its midnight
  const std::string at_midnight = R"("since_days":1,"rows":[)" + exec("n", "m", "2025-03-01T00:00:00", 1) + "]";
  EXPECT_EQ(view_of(at_midnight, "2025-03-01").at("view").at("nodes"), 1);
  EXPECT_EQ(view_of(R"("since_days":1,"rows":[)" + exec("n", "m", "2025-03-01T00:00:01", 1) + "]", "2025-03-01")
                .at("view")
                .at("state"),
            "no_data");
  // a negative window holds no dated record, only undated escalations
  const Json neg = view_of(R"("since_days":-3,"rows":[)" + exec("n", "m", "2025-03-09T00:00:00Z", 1) +
                           R"(],"events":[)" + esc("e", "m", nullptr) + "]");
  EXPECT_EQ(neg.at("view").at("nodes"), 1);
  EXPECT_EQ(neg.at("view").at("since_days"), -3);
  // an offset is converted into the local zone before it is compared
  testing::EnvScope tokyo{{{"TZ", std::string("Asia/Tokyo")}}};
  // Tokyo is nine hours ahead of UTC, so the window starts at 09:00 local time on the 9th, and the
  // execution at 00:00 UTC is exactly that moment. Compared without conversion, 00:00 would come
  // before 09:00 and the node would be lost.
  auto local = view(ej(R"({"now":"2025-03-10T09:00:00","since_days":1,"rows":[)" +
                       exec("n", "m", "2025-03-09T00:00:00Z", 1) + "]}"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->at("view").at("nodes"), 1);
}

}  // namespace
}  // namespace jiv::scoreboard_escalation
