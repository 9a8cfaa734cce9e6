/*
 * Checks the report blocks on small hand-built rows, with the expected numbers worked out at their
 * boundaries. Whole blocks are compared as compact JSON text, which fixes the key order as well as
 * the values. Zone tests set TZ before calling the code, which rereads the zone on each call.
 * Sampling tests take their expected picks from a separate digest sort, so they do not rely on the
 * function under test for the order.
 */
#include "intel/insights/insights.h"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::intel_insights {
namespace {

std::string dumped(const Json& j) { return json_text::compact_dumps(j); }

// Leaves every other field at its default, so a test sets just the fields it is about.
SessionRow row_of(std::string session, std::string harness = "claude") {
  SessionRow r;
  r.session = std::move(session);
  r.harness = std::move(harness);
  return r;
}

// Builds the timestamp text that the code under test reads back to the same second.
std::string at(std::uint64_t secs) { return time_text::rfc3339_like_from_secs(secs); }

TEST(ResponseGaps, KeepsDelaysFromTwoToAnHourAfterTheLatestAssistantTime) {
  // The second time makes the last case telling: measured from 1000, turn 5007 would wait 4007 s
  // and be dropped, but from 5000 it waits 7 s.
  const std::vector<double> assistant = {1000.0, 5000.0};
  struct Case {
    std::int64_t turn;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {999, {}},       // before any assistant message
      {1000, {}},      // 0 s
      {1002, {2}},     // exactly 2
      {4600, {3600}},  // exactly an hour
      {4601, {}},      // past the hour
      {5007, {7}},     // measured from the latest one at or before
  };
  for (const auto& c : cases) EXPECT_EQ(response_gaps({c.turn}, assistant), c.want) << c.turn;
  // Fractions: 1.9 s and 3600.1 s fall outside; 2.5 s truncates to 2.
  EXPECT_TRUE(response_gaps({1002}, {1000.1}).empty());
  EXPECT_TRUE(response_gaps({4601}, {1000.9}).empty());
  // Both turns measure from the same assistant time, as a reply does not use it up: 2.5 and 9.5 s
  // truncate to 2 and 9.
  EXPECT_EQ(response_gaps({1003, 1010}, {1000.5}), (std::vector<std::uint64_t>{2, 9}));
  EXPECT_TRUE(response_gaps({10, 20}, {}).empty());
}

TEST(ResponseTime, DistributionOverAllKeptRows) {
  // Without delays the two quantiles are null, while all seven buckets are still listed with zero.
  EXPECT_EQ(dumped(response_time({})),
            R"({"n":0,"median_s":null,"p90_s":null,"buckets":{"1-2m":0,"10-30s":0,"15-60m":0,"2-10s":0,"2-5m":0,)"
            R"("30-60s":0,"5-15m":0}})");
  SessionRow a = row_of("a"), b = row_of("b");
  // The larger delay comes first, so the expected 20 at index 1 also depends on the values being
  // sorted across rows.
  a.response_s = {20};
  b.response_s = {5};
  Json two = response_time({a, b});
  EXPECT_EQ(two["median_s"], 20);  // n = 2 takes index 1 for both
  EXPECT_EQ(two["p90_s"], 20);
  // The values sit on both sides of each bucket edge, such as 9 and 10 or 899 and 900. The 7200
  // shows that the last bucket has no upper limit.
  a.response_s = {2, 9, 10, 29, 30, 59, 60, 119, 120, 299, 300, 899, 900, 3600, 7200, 1};
  Json many = response_time({a});
  EXPECT_EQ(many["n"], 16);  // the 1 s delay counts in n but in no bucket
  EXPECT_EQ(dumped(many["buckets"]),
            R"({"1-2m":2,"10-30s":2,"15-60m":3,"2-10s":2,"2-5m":2,"30-60s":2,"5-15m":2})");
  EXPECT_EQ(many["median_s"], 119);  // sorted index round(7.5) = 8, half away from zero
  EXPECT_EQ(many["p90_s"], 3600);    // sorted index round(13.5) = 14
}

TEST(ActivityTotals, MeasuredRowsAddTheirActivityAndEveryRowItsLines) {
  EXPECT_EQ(dumped(activity_totals({})),
            R"({"tokens":{"input":0,"output":0,"cache_read":0,"cache_write":0},"lines":{"added":0,"removed":0},)"
            R"("tool_errors":{},"interruptions":0,"languages":{},"unmeasured":{}})");
  // This row is passed twice below, so each of its measurements counts double: input 1 gives 2 and
  // language "rs" 5 gives 10.
  SessionRow m = row_of("m");
  m.tokens = session_activity::Tokens{1, 2, 3, 4};
  m.tool_errors = std::map<std::string, std::uint64_t>{{"other", 1}};
  m.languages = std::map<std::string, std::uint64_t>{{"rs", 5}};
  m.lines = intel::Lines{10, 1};
  m.interruptions = 1;
  SessionRow half = row_of("h", "codex");  // tokens but no languages: unmeasured
  half.tokens = session_activity::Tokens{100, 100, 100, 100};
  half.tool_errors = std::map<std::string, std::uint64_t>{{"other", 9}};
  // Lines count even though the row is unmeasured: 10 + 7 + 10 gives 27 added, and 1 + 7 + 1 gives
  // 9 removed.
  half.lines = intel::Lines{7, 7};
  half.interruptions = 2;
  // Has no measurements at all, so it shows up just as one unmeasured row under its harness.
  SessionRow none = row_of("n", "opencode");
  EXPECT_EQ(dumped(activity_totals({m, half, none, m})),
            R"({"tokens":{"input":2,"output":4,"cache_read":6,"cache_write":8},"lines":{"added":27,"removed":9},)"
            R"("tool_errors":{"other":2},"interruptions":4,"languages":{"rs":10},"unmeasured":{"codex":1,"opencode":1}})");
}

TEST(KeepaliveOnly, OnlyKeepaliveAndHarnessTurns) {
  using C = std::map<std::string, std::uint64_t>;
  struct Case {
    C counters;
    bool want;
  };
  // The cases cover a zero count, which is ignored, a keepalive of zero, which does not qualify,
  // and a label without the "harness_" prefix, which rules the session out.
  const Case cases[] = {
      {{{"keepalive", 3}, {"harness_synthetic", 2}}, true},
      {{{"keepalive", 3}, {"harness_synthetic", 2}, {"operator", 1}}, false},
      {{{"keepalive", 3}, {"operator", 0}, {"unknown", 0}}, true},
      {{{"keepalive", 0}}, false},
      {{{"keepalive", 0}, {"harness_synthetic", 4}}, false},
      {{{"harness_synthetic", 4}}, false},
      {{}, false},
      {{{"keepalive", 1}, {"relay_bus_row", 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_keepalive_only(c.counters), c.want) << dumped(Json(c.counters));
}

TEST(MedianOf, UpperMiddleOfAnEvenCount) {
  // Sorted to 1, 2, 3, 4, the list gives index 4 / 2 = 2, the value 3.
  EXPECT_EQ(median_of({4, 1, 3, 2}), 3u);
  EXPECT_EQ(median_of({9}), 9u);
  EXPECT_EQ(median_of({5, 1, 3}), 3u);
  EXPECT_EQ(median_of({}), std::nullopt);
}

// Works out the expected order by comparing digests directly, with ties by id, independently of
// pick_sample.
std::vector<std::string> digest_order(std::vector<std::string> ids) {
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    auto da = digest::blake3(a), db = digest::blake3(b);
    return da != db ? da < db : a < b;
  });
  return ids;
}

// Meets all three eligibility conditions; the number of operator turns then decides whether the
// session is witnessed (1 or more) or has to be picked by digest (0).
SessionRow eligible_row(std::string id, std::size_t operator_turns) {
  SessionRow r = row_of(std::move(id));
  r.kind = "attended";
  r.idle = true;
  r.substantive = true;
  r.operator_turns.assign(operator_turns, "2025-01-01T00:00:00Z");
  return r;
}

TEST(Sampling, WitnessedFirstThenTheDigestOrder) {
  std::vector<SessionRow> rows;
  for (int i = 0; i < 2; ++i) rows.push_back(eligible_row("w" + std::to_string(i), 1));
  std::vector<std::string> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back("o" + std::to_string(i));
    rows.push_back(eligible_row(others.back(), 0));
  }
  auto order = digest_order(others);
  // Of the 5 requested, the 2 witnessed sessions take their places first, which leaves room for
  // the 3 smallest digests among the other ten.
  auto counts = mark_sampled(rows, SampleRequest{false, 5});
  EXPECT_EQ(counts.eligible, 12u);
  EXPECT_EQ(counts.sampled, 5u);
  std::set<std::string> got;
  for (const auto& r : rows)
    if (r.sampled) got.insert(r.session);
  EXPECT_EQ(got, (std::set<std::string>{"w0", "w1", order[0], order[1], order[2]}));
  EXPECT_EQ(pick_sample(others, true, 3), (std::set<std::string>{order[0], order[1], order[2]}));
  EXPECT_EQ(pick_sample(others, false, 0).size(), 10u);
  // A limit above the number of candidates returns them all.
  EXPECT_EQ(pick_sample(others, true, 50).size(), 10u);
}

TEST(Sampling, WitnessedEligibleSessionsAreAlwaysSampledEvenBeyondTheRequest) {
  std::vector<SessionRow> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(eligible_row("w" + std::to_string(i), 2));
  rows.push_back(eligible_row("other", 0));
  // Eight witnessed sessions already exceed the 5 requested, so all eight stay and no room is left
  // for the other one.
  auto counts = mark_sampled(rows, SampleRequest{false, 5});
  EXPECT_EQ(counts.sampled, 8u);
  EXPECT_FALSE(rows.back().sampled);
  // Runs on the rows already marked, which is fine because marking only adds flags; the remaining
  // session brings the total to 9.
  auto all = mark_sampled(rows, SampleRequest{true, 0});
  EXPECT_EQ(all.sampled, 9u);
  EXPECT_TRUE(rows.back().sampled);
}

TEST(Sampling, EveryRowOfASampledSessionIsMarkedAndNoRequestMarksNothing) {
  SessionRow live = row_of("s");  // not eligible itself
  std::vector<SessionRow> rows = {eligible_row("s", 0), live, eligible_row("s", 0), row_of("t")};
  // Must come before the real request, since the flags set by that one would stay on the rows.
  auto none = mark_sampled(rows, std::nullopt);
  EXPECT_FALSE(none.eligible);
  EXPECT_FALSE(none.sampled);
  for (const auto& r : rows) EXPECT_FALSE(r.sampled);
  auto counts = mark_sampled(rows, SampleRequest{false, 1});
  EXPECT_EQ(counts.eligible, 1u);  // one id, however many rows
  EXPECT_TRUE(rows[0].sampled && rows[1].sampled && rows[2].sampled);
  EXPECT_FALSE(rows[3].sampled);
}

TEST(Sampling, ThePickDoesNotDependOnTheCandidatesOrder) {
  // Equal digests only come from equal ids, which fall together in the set.
  std::vector<std::string> ids = {"b", "a", "ab", "ba"};
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  // Compares two picks with each other, so no digest order has to be known.
  EXPECT_EQ(pick_sample(ids, true, 2), pick_sample(reversed, true, 2));
  // The duplicate collapses into one id, which fills the single place.
  EXPECT_EQ(pick_sample({"x", "x"}, true, 1), (std::set<std::string>{"x"}));
}

TEST(HeldOutLive, LargestCountPerSessionOrderedByCountThenId) {
  // Session "a" has two rows to show that the larger count wins: 3, not 1 + 3. That ties it with
  // "b", so the id decides their order.
  SessionRow a1 = row_of("a"), a2 = row_of("a"), b = row_of("b"), c = row_of("c"), idle = row_of("i"), quiet = row_of("q");
  a1.operator_turns.assign(1, "t");
  a2.operator_turns.assign(3, "t");
  b.operator_turns.assign(3, "t");
  c.operator_turns.assign(5, "t");
  // Nine turns would put this session first if idle rows were not left out.
  idle.operator_turns.assign(9, "t");
  idle.idle = true;
  auto got = held_out_live({a1, quiet, b, a2, idle, c});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 5}, {"a", 3}, {"b", 3}}));
  // The first raw string needs its own delimiter, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(dumped(sample_block(SampleRequest{false, 4}, got)),
            R"j({"requested":4,"rank":"witnessed-turns-first, then blake3(session_id)","idle_secs":1800,)j"
            R"("held_out_live":[{"session":"c","operator_turns":5},{"session":"a","operator_turns":3},)"
            R"({"session":"b","operator_turns":3}]})");
  EXPECT_EQ(sample_block(SampleRequest{true, 0}, {})["requested"], "all");
}

TEST(Populations, KeysInOrderWithJudgedNull) {
  std::vector<SessionRow> rows = {eligible_row("a", 0), row_of("b")};
  // The 5 transcripts match 3 dropped and 2 scanned, but the function prints the number it is
  // given without checking the sum.
  EXPECT_EQ(dumped(populations(5, DropCounts{2, 1}, rows, {})),
            R"({"transcripts":5,"dropped":{"keepalive_only":2,"self":1},"scanned":2,"attended":1,"substantive":1,)"
            R"("eligible":null,"sampled":null,"judged":null})");
  // Present zero counts must print as 0, unlike the absent ones above, which print as null.
  EXPECT_EQ(dumped(populations(0, {}, {}, SampleCounts{0, 0})),
            R"({"transcripts":0,"dropped":{"keepalive_only":0,"self":0},"scanned":0,"attended":0,"substantive":0,)"
            R"("eligible":0,"sampled":0,"judged":null})");
}

// 2025-03-01T23:30:00Z
constexpr std::uint64_t kLateFirst = 1740871800;

TEST(Daily, CellsByLocalDayAndHarness) {
  // POSIX zone strings count west as positive, so -2 means two hours ahead of UTC.
  testing::EnvScope tz("TZ", "XXX-2");  // UTC+02:00
  SessionRow late = row_of("a", "codex");
  late.started = at(kLateFirst);
  late.operator_turns = {"x", "y"};
  late.tool_use = 3;
  SessionRow same = row_of("b", "codex");
  // In UTC the two codex rows start on different days, 23:30 and 00:30. Locally they start at
  // 01:30 and 02:30 on 2 March and so share a cell.
  same.started = at(kLateFirst + 3600);
  // The other codex row has no tokens, so the cell's sum is 7; the claude cell has no measured row
  // and prints null.
  same.tokens = session_activity::Tokens{0, 7, 0, 0};
  SessionRow other = row_of("c", "claude");
  other.started = "2025-03-02T01:00:00.250+01:00";  // read as 01:00 UTC, 03:00 local
  SessionRow undated = row_of("d"), garbled = row_of("e");
  // Unreadable text counts as undated just like the missing start of the row before it, which
  // makes 2.
  garbled.started = "yesterday";
  auto d = daily({late, same, other, undated, garbled});
  EXPECT_EQ(d.undated, 2u);
  EXPECT_EQ(dumped(d.rows),
            R"([{"date":"2025-03-02","harness":"claude","sessions":1,"operator_turns":0,"tool_use":0,"output_tokens":null},)"
            R"({"date":"2025-03-02","harness":"codex","sessions":2,"operator_turns":2,"tool_use":3,"output_tokens":7}])");
  auto empty = daily({});
  EXPECT_EQ(dumped(empty.rows), "[]");
  EXPECT_EQ(empty.undated, 0u);
}

TEST(Hours, LocalHoursAcrossADaylightSavingChange) {
  // Central European time: the clocks go from 02:00 to 03:00 on 2025-03-30.
  testing::EnvScope tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  const std::uint64_t change = 1743296400;  // 2025-03-30T01:00:00Z, the first instant of summer time
  SessionRow r = row_of("a");
  r.operator_turns = {at(change - 1800),        // 00:30Z = 01:30 CET
                      at(change - 1),           // 00:59:59Z = 01:59:59 CET
                      at(change),               // 01:00Z = 03:00 CEST
                      at(change + 60),          // 03:01 CEST
                      "2025-03-30T12:00:00.5Z",  // 14:00 CEST
                      "never"};
  // The instant given here affects only the offset named in the block. Thirty days after the
  // change it is summer time, yet the turns before the change keep their winter hours.
  Json h = hours_at({r}, static_cast<std::int64_t>(change + 86400 * 30));
  std::vector<std::uint64_t> want(24, 0);
  // Slot 2 stays empty, because the local clock skips from 02:00 to 03:00 on this day.
  want[1] = 2;
  want[3] = 2;
  want[14] = 1;
  EXPECT_EQ(h["operator_turns"].get<std::vector<std::uint64_t>>(), want);
  EXPECT_EQ(h["utc_offset"], "+02:00");
  EXPECT_EQ(hours_at({r}, static_cast<std::int64_t>(change - 86400))["utc_offset"], "+01:00");
  EXPECT_EQ(hours({})["operator_turns"].size(), 24u);
}

TEST(Hours, OffsetTextShowsSecondsOnlyWhenThereAreSome) {
  {
    testing::EnvScope tz("TZ", "XXX-5:30:15");
    EXPECT_EQ(hours_at({}, 0)["utc_offset"], "+05:30:15");
  }
  {
    testing::EnvScope tz("TZ", "XXX5");
    EXPECT_EQ(hours_at({}, 0)["utc_offset"], "-05:00");
  }
  EXPECT_EQ(offset_text(0), "+00:00");
  // The sign applies to the whole offset: 12607 s splits into 3 h, 30 min and 7 s, with the minus
  // in front.
  EXPECT_EQ(offset_text(-(3 * 3600 + 30 * 60 + 7)), "-03:30:07");
}

TEST(Parallel, InterleavedTurnsWithinTheWindow) {
  const std::uint64_t t0 = 1740000000;
  // Offsets are seconds after t0, so the cases below read as small numbers.
  auto turns = [&](std::string id, std::vector<std::uint64_t> offsets) {
    SessionRow r = row_of(std::move(id));
    for (auto o : offsets) r.operator_turns.push_back(at(t0 + o));
    return r;
  };
  struct Case {
    std::vector<SessionRow> rows;
    std::uint64_t pairs, sessions;
  };
  // In the last case A's window from 0 to 300 sees B at 100 and C at 200, and B's from 100 to 400
  // sees C again. That makes the pairs AB, AC and BC, however often each is found.
  const Case cases[] = {
      {{}, 0, 0},
      {{turns("A", {0, 1000}), turns("B", {500})}, 1, 2},
      {{turns("A", {0, 2000}), turns("B", {500})}, 0, 0},   // a gap over 1800 s opens no window
      {{turns("A", {0, 1800}), turns("B", {500})}, 1, 2},   // exactly 1800 s still does
      {{turns("A", {0, 1000}), turns("B", {1000})}, 0, 0},  // at F does not count
      {{turns("A", {0, 1000}), turns("B", {0})}, 0, 0},     // nor at E
      {{turns("A", {0, 100}), turns("B", {50, 150})}, 1, 2},  // found both ways, counted once
      {{turns("A", {0, 300}), turns("B", {100, 400}), turns("C", {200, 500})}, 3, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json p = parallel(cases[i].rows);
    EXPECT_EQ(p["window_s"], 1800) << i;
    EXPECT_EQ(p["overlap_pairs"], cases[i].pairs) << i;
    EXPECT_EQ(p["sessions"], cases[i].sessions) << i;
  }
}

TEST(Sampling, APickOfNTakesTheSmallestDigestsWhateverTheOrderAndOneMoreIdMovesOneMember) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("sess-" + std::to_string(i));
  const auto order = digest_order(ids);
  struct Case {
    std::size_t n;
    std::size_t picked;
  };
  // Covers an empty pick, a full one and a limit of 45 over 30 ids, which yields 30.
  const Case cases[] = {{0, 0}, {1, 1}, {7, 7}, {30, 30}, {45, 30}};
  for (const auto& c : cases) {
    const std::set<std::string> want(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(c.picked));
    std::vector<std::string> shuffled = ids;
    for (int turn = 0; turn < 4; ++turn) {
      // The changes build on one another, so each round offers the same ids in a new arrangement
      // while the expected set stays fixed.
      std::rotate(shuffled.begin(), shuffled.begin() + 7, shuffled.end());
      std::reverse(shuffled.begin() + turn, shuffled.end());
      EXPECT_EQ(pick_sample(shuffled, true, c.n), want) << c.n << " turn " << turn;
    }
  }
  // One more id: it enters and the old pick's last leaves, or nothing changes.
  const std::set<std::string> before = pick_sample(ids, true, 7);
  // Each extra id is added alone to the original 30, so its effect on the pick of 7 can be seen by
  // itself.
  for (int extra = 0; extra < 40; ++extra) {
    std::vector<std::string> more = ids;
    more.push_back("extra-" + std::to_string(extra));
    const std::set<std::string> after = pick_sample(more, true, 7);
    std::vector<std::string> gone, came;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
    // Nothing left the pick, which means the new id's digest sorts after the seventh; then nothing
    // may have entered either.
    if (gone.empty()) {
      EXPECT_TRUE(came.empty());
      continue;
    }
    // order[6] is the seventh smallest digest and so the last member of the old pick, the one that
    // a smaller newcomer pushes out.
    EXPECT_EQ(gone, std::vector<std::string>{order[6]});
    EXPECT_EQ(came, std::vector<std::string>{more.back()});
  }
}

}  // namespace
}  // namespace jiv::intel_insights
