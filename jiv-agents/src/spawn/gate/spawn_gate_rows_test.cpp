/*
 * Pins the rows and small JSON pieces that explain a spawn gate decision. The tests hand plain
 * values to the builders and compare the result, often as compact text so that key order counts as
 * well as content. make_rows joins lane rows, the fleet row, the RAM row and extra rows in that
 * order, and refuse_with folds such rows into a refusal answer. The readings are structs filled in
 * by the tests, so no machine or claim state has to be set up first.
 */
#include <gtest/gtest.h>

#include "spawn/gate/axes.h"
#include "spawn/gate/share_reading.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::spawn_gate_verb {
namespace rows_test {
namespace {

using json_text::Json;

std::string dumps(const Json& j) { return json_text::compact_dumps(j); }

std::vector<std::string> dumps(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(dumps(r));
  return out;
}

TEST(GateRows, LaneRowsAreSortedAndSkipWhatIsNotALane) {
  Json lanes = Json::object();
  lanes["openai"] = Json{{"cap", nullptr}, {"live", 0}};
  lanes["anthropic"] = Json{{"cap", 2}, {"live", 2}};
  lanes["zai"] = Json{{"cap", 5}, {"live", -1}};
  lanes["codex"] = Json{{"cap", 3}};
  lanes["quota_source"] = "snapshot";
  // openai goes in before anthropic but must come out after it, so the builder does the sorting.
  // Three entries must give no row: zai has a negative live count, codex has no live count, and
  // quota_source is a string rather than an object. A null cap reads as uncapped and passes, while
  // 2 live against a cap of 2 already refuses.
  auto rows = dumps(make_rows(lanes, 2, 3, std::nullopt, {}));
  const std::vector<std::string> want = {
      R"j({"name":"provider-lane","measured":"2 (anthropic)","threshold":"2","verdict":"refuse","key":"agents.provider_limits.anthropic.lanes"})j",
      R"j({"name":"provider-lane","measured":"0 (openai)","threshold":"uncapped","verdict":"pass","key":"agents.provider_limits.openai.lanes"})j",
      R"j({"name":"fleet-rows","measured":"2","threshold":"3","verdict":"pass","key":"agents.max_live","note":"x-aaaa: rows are not what the machine spends; see the machine gates"})j",
  };
  EXPECT_EQ(rows, want);
  // No lanes object: only the fleet row, then the RAM row and the extra rows in order.
  Json ram = Json{{"name", "ram-floor"}};
  Json cpu = Json{{"name", "cpu-share"}};
  auto plain = make_rows(Json("not an object"), 1, 3, ram, {cpu});
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0]["name"], "fleet-rows");
  EXPECT_EQ(plain[1], ram);
  EXPECT_EQ(plain[2], cpu);
}

TEST(GateRows, FleetRowRefusesAtTheCap) {
  struct Case {
    std::uint64_t slots, cap;
    const char* verdict;
  };
  // The row refuses once slots reach the cap, so 3/3 refuses as 4/3 does. With a cap of 0 even an
  // empty fleet is refused.
  for (const Case& c : {Case{3, 3, "refuse"}, Case{2, 3, "pass"}, Case{4, 3, "refuse"}, Case{0, 0, "refuse"}})
    EXPECT_EQ(fleet_row(c.slots, c.cap)["verdict"], c.verdict) << c.slots << "/" << c.cap;
}

TEST(GateRows, RamRowTexts) {
  struct Case {
    spawn_gate::MemoryReading m;
    bool refused;
    double floor, cap;
    std::string measured, threshold, verdict;
  };
  // With floor and cap both 0 the check is off and the verdict says skipped. A floor of 0 prints
  // "off" even when memory is unreadable, while a floor of 4 prints "unreadable". Swap-in is shown
  // once swap reaches the cap: at 12% the 5e6 reading is hidden as not sampled, and at 95% a rate
  // of 3 * 1048576 bytes a second prints as 3.0 MiB/s.
  const Case cases[] = {
      {{}, false, 0, 0, "off / swap off / swap-in off", "0.0GB / cap 0%", "skipped: RAM and swap unchecked"},
      {{6.04, 12.0, 5e6}, false, 4, 90, "6.0GB / swap 12.0% / swap-in not sampled (under cap)", "4.0GB / cap 90%",
       "pass"},
      {{1.0, 95.0, 3 * 1048576.0}, true, 4, 90, "1.0GB / swap 95.0% / swap-in 3.0 MiB/s", "4.0GB / cap 90%",
       "refuse"},
      {{std::nullopt, 95.0, std::nullopt}, false, 4, 90.5, "unreadable / swap 95.0% / swap-in unreadable",
       "4.0GB / cap 90.5%", "pass"},
      {{std::nullopt, std::nullopt, std::nullopt}, false, 0, 90, "off / swap unreadable / swap-in not sampled (under cap)",
       "0.0GB / cap 90%", "pass"},
  };
  for (const auto& c : cases) {
    std::optional<std::pair<std::string, std::string>> term;
    // The one case with a term is the one that must refuse. The fourth case has swap at 95% over a
    // cap of 90.5% and still passes, because no term comes with it.
    if (c.refused) term = std::pair<std::string, std::string>{"ram_floor", "low"};
    auto r = ram_floor_row(c.m, term, c.floor, c.cap);
    EXPECT_EQ(r["name"], "ram-floor");
    EXPECT_EQ(r["measured"], c.measured);
    EXPECT_EQ(r["threshold"], c.threshold);
    EXPECT_EQ(r["verdict"], c.verdict) << c.measured;
    EXPECT_EQ(r["key"], "agents.min_free_gb / agents.max_swap_pct");
    EXPECT_FALSE(r.contains("note"));
  }
  // A setting that is not a number counts as on.
  EXPECT_EQ(ram_floor_row({}, std::nullopt, std::nan(""), 0)["verdict"], "pass");
}

TEST(GateRows, CpuRowFollowsTheVerdictAndTheInstrument) {
  struct Case {
    std::string verdict, axis;
    double ceiling;
    std::string want_verdict, measured, threshold;
  };
  // Hold stays hold, undecidable becomes refuse, and an unknown word such as "what" falls through
  // to pass. The ceiling is multiplied by 100 and printed unrounded, hence 55.00000000000001% for
  // 0.55. On the cpu_instrument axis the cores and ceiling are replaced by "unreadable" and "-",
  // although both are filled in.
  const Case cases[] = {
      {"admit", "fleet_cpu_share", 0.6, "pass", "1.50/8.00 cores", "60%"},
      {"hold", "fleet_cpu_share", 0.55, "hold", "1.50/8.00 cores", "55.00000000000001%"},
      {"undecidable", "fleet_cpu_share", 0.85, "refuse", "1.50/8.00 cores", "85%"},
      {"refuse", "cpu_instrument", 0.85, "refuse", "unreadable", "-"},
      {"admit", "cpu_instrument", 0.85, "pass", "unreadable", "-"},
      {"what", "fleet_cpu_share", 0.5, "pass", "1.50/8.00 cores", "50%"},
  };
  for (const auto& c : cases) {
    spawn_gate::AdmissionPayload a;
    a.verdict = c.verdict;
    a.axis = c.axis;
    a.reason = "because";
    a.fleet_cores = 1.5;
    a.capacity_cores = 8;
    a.ceiling = c.ceiling;
    auto r = cpu_share_row(a);
    EXPECT_EQ(dumps(r), dumps(Json{{"name", "cpu-share"},
                                   {"measured", c.measured},
                                   {"threshold", c.threshold},
                                   {"verdict", c.want_verdict},
                                   {"key", "agents.max_fleet_cpu_share"},
                                   {"note", "because"}}))
        << c.verdict << " " << c.axis;
  }
}

TEST(GateRows, RefuseWithKeepsPlacesAndAddsOneVerdictRow) {
  Json answer = Json::object();
  answer["lanes"] = Json::object();
  answer["slots"] = 1;
  Json detail = Json::object();
  detail["slots"] = 9;
  detail["count"] = 4;
  // Detail is laid over the answer: its slots of 9 replaces the 1 but keeps the old place, while
  // count, being new, lands after the message. The rows go in last.
  auto refused = refuse_with("max_live", "full", detail, {}, answer);
  EXPECT_EQ(dumps(refused),
            R"({"lanes":{},"slots":9,"verdict":"refused","reason":"max_live","message":"full","count":4,)"
            R"("rows":[{"name":"gate-verdict","measured":"max_live","threshold":"accepted","verdict":"refuse","note":"full"}]})");
  // Rows that already hold or refuse explain themselves: no verdict row.
  for (const char* v : {"refuse", "hold"}) {
    auto r = refuse_with("x", "m", Json(nullptr), {Json{{"verdict", v}}}, Json::object());
    ASSERT_EQ(r["rows"].size(), 1u) << v;
  }
  // A detail that is not an object adds nothing. A passing row does not explain a refusal, so the
  // verdict row is appended after it.
  auto passing = refuse_with("x", "m", Json("not an object"), {Json{{"verdict", "pass"}}}, Json::object());
  ASSERT_EQ(passing["rows"].size(), 2u);
  EXPECT_EQ(passing["rows"][1]["name"], "gate-verdict");
}

TEST(GateRows, ParkedRowsTellAWatchFromAQuestion) {
  // The colon is what marks a watch: a bare "watch" is taken as a question id, while "watch:" is a
  // watch with an empty name.
  EXPECT_EQ(dumps(parked_rows({{"a", "watch:ci"}, {"b", "watch"}, {"c", "q-17"}, {"d", "watch:"}})),
            R"([{"name":"a","watch":"ci"},{"name":"b","question_id":"watch"},{"name":"c","question_id":"q-17"},)"
            R"({"name":"d","watch":""}])");
}

TEST(GateRows, ShareJsonAndOptStr) {
  spawn_gate_lanes::ShareReading none;
  // Unset fields become null except held_rows, which stays an empty array. When unattributed is
  // set it turns into an object whose count is the length of its list.
  EXPECT_EQ(dumps(share_json(none)),
            R"({"leads":null,"share":null,"held":null,"held_rows":[],"unattributed":null})");
  spawn_gate_lanes::ShareReading s;
  s.leads = 3;
  s.share = 3;
  s.held = 2;
  s.held_rows = std::vector<std::string>{"w1", "w2"};
  s.unattributed = std::vector<std::string>{"u"};
  EXPECT_EQ(dumps(share_json(s)),
            R"({"leads":3,"share":3,"held":2,"held_rows":["w1","w2"],"unattributed":{"count":1,"rows":["u"]}})");

  Json v{{"a", "x"}, {"e", ""}, {"n", 5}};
  // An empty string, a number, a missing key and a value that is not an object all read as no
  // value, so callers need one check.
  EXPECT_EQ(opt_str_of(v, "a"), std::optional<std::string>("x"));
  EXPECT_EQ(opt_str_of(v, "e"), std::nullopt);
  EXPECT_EQ(opt_str_of(v, "n"), std::nullopt);
  EXPECT_EQ(opt_str_of(v, "missing"), std::nullopt);
  EXPECT_EQ(opt_str_of(Json::array(), "a"), std::nullopt);
}

}  // namespace
}  // namespace rows_test
}  // namespace jiv::spawn_gate_verb
