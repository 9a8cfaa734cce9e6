// The provider scoreboard over requests worked out by hand: the window and its
// ends, the attribution buckets and their order, ships, shared nodes, spend and
// cost per ship, bounces, iterations and retries, the coverage rounding, and the
// text table byte for byte.
#include "backlog/scoreboard/provider.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::scoreboard_provider {
namespace {

// Requests are written as JSON text, sent through `view`, and the answers compared field by field
// or as dumped text, where key order and number form count too. Each test first holds a `Utc`, so
// that a time with "Z" and one without a zone give the same local seconds. The last test calls
// `num`, `percentile` and `parse_local` directly and then lays a second zone over the first.
Json J(const char* text) { return Json::parse(text); }

// Has to be declared before the first timestamp is read: `parse_local` converts offsets to the
// machine's zone, so the expected seconds would shift with the host.
struct Utc {
  testing::EnvScope env{{{"TZ", std::string("UTC")}}};
};

// `since` is pasted in as raw JSON, so a caller can pass a number, a quoted text or null. The six
// rows carry different harness names, but callers only look at how many were counted.
Json rows_of_window(const std::string& since) {
  // Now is 2026-03-15T00:00:00 local; a 28-day window starts 2026-02-15T00:00:00.
  const std::string request = R"({"now":"2026-03-15T00:00:00","since_days":)" + since + R"(,"rows":[
      {"type":"execution","completed":"2026-02-15T00:00:00Z","harness":"a"},
      {"type":"execution","completed":"2026-03-15T00:00:00Z","harness":"b"},
      {"type":"execution","completed":"2026-02-14T23:59:59Z","harness":"c"},
      {"type":"execution","completed":"2026-03-15T00:00:01Z","harness":"d"},
      {"type":"review","completed":"2026-03-01T00:00:00Z","harness":"e"},
      {"type":"execution","completed":"yesterday","harness":"f"}]})";
  auto v = view(Json::parse(request));
  // The message is evaluated only when the check fails, so `error()` is not called on a good
  // result.
  EXPECT_TRUE(v) << v.error();
  return v ? (*v)["view"] : Json();
}

TEST(ProviderScoreboard, TheWindowAndItsEnds) {
  Utc utc;
  // Only a whole JSON number sets the window; 7.5, 7.0, the text "7" and null all fall back to 28.
  // With 28 days rows a and b sit exactly on the two ends and count, which makes 2. A window of 7
  // days would start on 8 March and leave only b.
  for (const char* since : {"28", "7.5", "7.0", "\"7\"", "null"}) {
    Json v = rows_of_window(since);
    EXPECT_EQ(v["coverage"]["rows"], 2) << since;
    EXPECT_EQ(v["since_days"], 28) << since;
  }
  // With zero days the start equals the end, and just row b falls on that second.
  EXPECT_EQ(rows_of_window("0")["coverage"]["rows"], 1) << "only the end itself";
  // A negative window starts after it ends, so no row can match. The answer is the short "no_data"
  // form, which repeats the number of days as given.
  EXPECT_EQ(rows_of_window("-1"), J(R"({"state":"no_data","since_days":-1,"rows":0})"));
}

TEST(ProviderScoreboard, NoDataAndTheRefusals) {
  Utc utc;
  // The date alone is read as its midnight, and the one row inside the window is a review, so no
  // execution row is left.
  auto none = view(J(R"({"now":"2026-03-15","rows":[{"type":"review","completed":"2026-03-14T00:00:00Z"}]})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(),
            J(R"({"view":{"state":"no_data","since_days":28,"rows":0},
                 "text":"jiv whoami scoreboard --by-provider (last 28d)\n\n  no terminal sessions in window.\n"})")
                .dump());
  // The unreadable text contains quotes and a newline; the error shows them escaped, so the
  // message stays on one line.
  auto bad = view(J(R"({"now":"next \"week\"\n"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), R"(unparseable now "next \"week\"\n")");
  // This many days times 86400 seconds does not fit in 64 bits, so the request has to be refused
  // before a wrapped start can be used.
  auto far = view(J(R"({"now":"2026-03-15","since_days":9223372036854775807})"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "since_days 9223372036854775807 reaches outside the supported calendar");
  // Here the product, about 3.5e17 seconds, still fits in 64 bits, but the start would lie some
  // eleven billion years back, so a check for overflow alone would not be enough.
  EXPECT_FALSE(view(J(R"({"now":"2026-03-15","since_days":4000000000000})")));
}

// Node n1 is worked on by both opus and gpt-5 and gets a follow-up two days after its merge; n2 is
// marked reverted; n3 has an entry but no merge, so its DonePRGreen run is no ship. A
// "reconcile-backstop" run ships only with a pull request number: 5 does, null does not.
const char* kScenario = R"({"now":"2026-03-15T00:00:00Z",
  "entries":[
    {"id":"n1","merged_at":"2026-03-10T00:00:00Z"},
    {"id":"n2","merged_at":"2026-03-11T00:00:00Z","reverted":true},
    {"id":"n3"},
    {"id":"f1","caused_by":"n1","created_at":"2026-03-12T00:00:00Z"}],
  "rows":[
    {"type":"execution","harness":"claude","provider":"anthropic","model":"opus","termination_reason":"DonePRGreen",
     "graph_node_id":"n1","cost_usd":2.5,"iterations":3,"completed":"2026-03-09T00:00:00Z"},
    {"type":"execution","harness":"claude","provider":"anthropic","model":"opus","termination_reason":"DonePRGreen",
     "graph_node_id":"n2","cost_usd":"1.5","iterations":"2","completed":"2026-03-10T00:00:00Z"},
    {"type":"execution","harness":"claude","provider":"anthropic","model":"opus","termination_reason":"NoWork",
     "graph_node_id":"n2","cost_usd":true,"completed":"2026-03-11T00:00:00Z"},
    {"type":"execution","harness":"codex","provider":"openai","model":"gpt-5","termination_reason":"DoneBatched",
     "graph_node_id":"n1","cost_usd":"abc","iterations":2.5,"completed":"2026-03-12T00:00:00Z"},
    {"type":"execution","harness":"","provider":"x","model":"m","termination_reason":"reconcile-backstop",
     "pr_number":null,"cost_usd":0.125,"completed":"2026-03-13T00:00:00Z"},
    {"type":"execution","harness":"codex","provider":"openai","model":"gpt-5","termination_reason":"reconcile-backstop",
     "pr_number":5,"completed":"2026-03-13T00:00:00Z"},
    {"type":"execution","harness":"codex","provider":"openai","model":"gpt-5","termination_reason":"DonePRGreen",
     "graph_node_id":"n3","completed":"2026-03-14T00:00:00Z"},
    {"type":"execution","harness":"claude","provider":"anthropic","model":"sonnet","termination_reason":"NoWork",
     "cost_usd":7,"completed":"2026-03-14T00:00:00Z"}]})";

TEST(ProviderScoreboard, BucketsFiguresAndTheirOrder) {
  Utc utc;
  auto v = view(J(kScenario));
  ASSERT_TRUE(v) << v.error();
  // This name hides the function `view` for the rest of the test.
  const Json& view = (*v)["view"];
  EXPECT_EQ(view["coverage"].dump(),
            R"({"rows":8,"harness_pct":88,"provider_pct":100,"model_pct":100,"attributed_pct":88})")
      << "7 of 8 is 87.5, rounded to the even 88";
  // Opus spends 2.5 + 1.5 + 1 (true) = 5.0 over 2 ships, so 2.5 each; its 3 linked runs on 2 nodes
  // make 1 retry. The cost "abc" does not read, so gpt-5 has no cost per ship despite 2 ships.
  // Sonnet comes before opus with the higher spend, yet codex at 0.0 precedes the unattributed
  // 0.13: spend orders rows only inside a harness.
  EXPECT_EQ(view["rows"].dump(), J(R"([
    {"harness":"claude","provider":"anthropic","model":"sonnet","runs":1,"shipped":0,"delivered_nodes":0,"shared_nodes":0,
     "spend_usd":7.0,"cost_per_shipped_usd":null,"bounce_rate_pct":null,"shipped_linked":0,"median_iterations":null,"retry_rows":0},
    {"harness":"claude","provider":"anthropic","model":"opus","runs":3,"shipped":2,"delivered_nodes":2,"shared_nodes":1,
     "spend_usd":5.0,"cost_per_shipped_usd":2.5,"bounce_rate_pct":100,"shipped_linked":2,"median_iterations":2.0,"retry_rows":1},
    {"harness":"codex","provider":"openai","model":"gpt-5","runs":3,"shipped":2,"delivered_nodes":1,"shared_nodes":1,
     "spend_usd":0.0,"cost_per_shipped_usd":null,"bounce_rate_pct":100,"shipped_linked":1,"median_iterations":2.5,"retry_rows":0},
    {"harness":"unattributed","provider":"x","model":"m","runs":1,"shipped":0,"delivered_nodes":0,"shared_nodes":0,
     "spend_usd":0.13,"cost_per_shipped_usd":null,"bounce_rate_pct":null,"shipped_linked":0,"median_iterations":null,"retry_rows":0}])")
                                   .dump());
  // The harness is printed once and left blank on its next row. "unattributed" fills its 12
  // columns exactly, so the provider follows without a space. The number after "of" is
  // `shipped_linked`, and a whole median drops its decimal.
  EXPECT_EQ((*v)["text"].get<std::string>(),
            "jiv whoami scoreboard --by-provider (last 28d)\n"
            "\n"
            "Coverage\n"
            "  rows in window:      8 execution rows\n"
            "  harness            88%\n"
            "  provider           100%\n"
            "  model              100%\n"
            "  attributed:          88%\n"
            "  ! rows below reflect 88% harness attribution - unattributed rows are a visible bucket, never dropped.\n"
            "\n"
            "  harness     provider        model                   runs  ships  nodes  shared    spend$   $/ship      bounce%  med iter  retries\n"
            "  claude      anthropic       sonnet                     1      0      0       0      7.00      n/a          n/a       n/a        0\n"
            "              anthropic       opus                       3      2      2       1      5.00     2.50    100% of 2         2        1\n"
            "  codex       openai          gpt-5                      3      2      1       1      0.00      n/a    100% of 1       2.5        0\n"
            "  unattributedx               m                          1      0      0       0      0.13      n/a          n/a       n/a        0\n");
}

TEST(ProviderScoreboard, BouncesNeedRevertTelemetryAndFollowUpsInsideFourteenDays) {
  Utc utc;
  // One run ships node n; only the entries change. The figure is returned by value, so it outlives
  // the local answer it is read from.
  auto bounce_of = [](const char* entries) {
    const std::string request = std::string(R"({"now":"2026-03-31T00:00:00Z","entries":[)") + entries +
                                R"(],"rows":[{"type":"execution","harness":"h","provider":"p","model":"m",
        "termination_reason":"DonePRGreen","graph_node_id":"n","completed":"2026-03-10T00:00:00Z"}]})";
    auto v = view(Json::parse(request));
    EXPECT_TRUE(v);
    return (*v)["view"]["rows"][0]["bounce_rate_pct"];
  };
  const std::string merged = R"({"id":"n","merged_at":"2026-03-10T00:00:00Z"})";
  // Without a revert mark or a cause on any entry the rate is null, not 0: unmeasured is kept
  // apart from measured and clean.
  EXPECT_EQ(bounce_of((merged + R"(,{"id":"f","caused_by":null})").c_str()), Json()) << "no telemetry";
  struct Case {
    const char* created;
    // The period runs from the merge on 10 March to 24 March, both ends included; one second
    // outside either end gives 0. A follow-up whose time is unreadable or null still counts as a
    // bounce.
    int pct;
  } cases[] = {{R"("2026-03-24T00:00:00Z")", 100},
               {R"("2026-03-24T00:00:01Z")", 0},
               {R"("2026-03-09T23:59:59Z")", 0},
               {R"("later")", 100},
               {"null", 100}};
  for (const Case& c : cases) {
    const std::string entries = merged + R"(,{"id":"f","caused_by":"n","created_at":)" + c.created + "}";
    EXPECT_EQ(bounce_of(entries.c_str()), c.pct) << c.created;
  }
}

TEST(ProviderScoreboard, AttributionCoverageRoundsHalfToEven) {
  Utc utc;
  // The first `unattributed` of the `rows` runs get an empty harness, which counts as missing just
  // as an absent one would.
  auto coverage_of = [](int rows, int unattributed) {
    Json request = J(R"({"now":"2026-03-15T00:00:00Z"})");
    request["rows"] = Json::array();
    for (int i = 0; i < rows; ++i) {
      Json r = J(R"({"type":"execution","provider":"p","model":"m","completed":"2026-03-14T00:00:00Z"})");
      r["harness"] = i < unattributed ? "" : "h";
      request["rows"].push_back(std::move(r));
    }
    auto v = view(request);
    EXPECT_TRUE(v);
    return *v;
  };
  Json most = coverage_of(200, 1);
  EXPECT_EQ(most["view"]["coverage"]["attributed_pct"], 100) << "99.5 rounds to the even 100";
  // The warning line goes by the rounded figure: at 100 it is left out, although one run of the
  // 200 has no harness.
  EXPECT_EQ(most["text"].get<std::string>().find("! rows below"), std::string::npos);
  EXPECT_EQ(coverage_of(3, 2)["view"]["coverage"]["harness_pct"], 33);
}

TEST(ProviderScoreboard, TheServicesItReadsWith) {
  Utc utc;
  // A sign and an exponent are read; a leading space, hexadecimal, "inf" and "nan" are not. `{}`
  // stands for no value.
  struct Num {
    const char* json;
    std::optional<double> value;
  } nums[] = {{"1.5", 1.5},    {"\"2.25\"", 2.25}, {"\"+3\"", 3.0}, {"\"1e2\"", 100.0}, {"true", 1.0},
              {"false", 0.0},  {"\"\"", {}},      {"\"abc\"", {}}, {"\" 1\"", {}},     {"\"0x10\"", {}},
              {"\"inf\"", {}}, {"\"nan\"", {}},   {"null", {}},    {"[1]", {}},        {"{}", {}}};
  for (const Num& n : nums) {
    const Json v = J(n.json);
    EXPECT_EQ(num(&v), n.value) << n.json;
  }
  // A null pointer stands for a member that is absent.
  EXPECT_EQ(num(nullptr), std::nullopt);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
  // Sorted, the values are 1 2 3 4, and rank 2 of 4 gives 2.0; averaging the middle pair would
  // give 2.5.
  EXPECT_EQ(percentile({4, 1, 3, 2}, 50), 2.0);
  EXPECT_EQ(percentile({5}, 50), 5.0);
  EXPECT_EQ(percentile({1, 2, 3}, 0), 1.0);
  EXPECT_EQ(percentile({1, 2, 3}, 100), 3.0);
  // A fraction is dropped and a date alone is its midnight, but a time without seconds is refused.
  struct Local {
    const char* text;
    std::optional<std::int64_t> secs;
  } locals[] = {{"2026-03-15T00:00:00Z", 1773532800},    {"2026-03-15T01:00:00+01:00", 1773532800},
                {"2026-03-15T00:00:00.75", 1773532800},  {"2026-03-15", 1773532800},
                {"2026-03-15T00:00", std::nullopt},      {"15/03/2026", std::nullopt}};
  for (const Local& l : locals) EXPECT_EQ(parse_local(l.text), l.secs) << l.text;
  // `parse_local` has to follow a TZ changed while the program runs; a zone remembered from the
  // earlier calls would fail the next check.
  testing::EnvScope tokyo({{"TZ", std::string("Asia/Tokyo")}});
  EXPECT_EQ(parse_local("2026-03-15T00:00:00Z"), 1773532800 + 9 * 3600) << "an offset is taken to local time";
  EXPECT_EQ(parse_local("2026-03-15T00:00:00"), 1773532800) << "a time without one is local already";
}

}  // namespace
}  // namespace jiv::scoreboard_provider
