/*
 * Builds small journals of JSON lines under the test tree, runs event_pass over them and checks
 * the series, coverage and counters that come back. Reading texts are first tried on parse_reading
 * alone, then inside whole journals among duplicates, bad times and other event types. The last
 * test writes the same event in two spellings, so that the one-pass reader takes one and the whole
 * parse the other, and compares the two results as text. A difference shows up there only in
 * values that the text dump prints.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fleet/load/fleet_load.h"
#include "journal/event_store/append.h"

namespace jiv::fleet_load {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Both texts are pasted in unescaped, so `detail` must hold no bare quote or backslash. `extra`
// lands inside `data` right after the detail and has to start with a comma.
std::string tick(const std::string& ts, const std::string& detail, const std::string& extra = "") {
  return R"({"ts":")" + ts + R"(","type":"control_plane_tick","source":"daemon","data":{"arm":"machine_watch",)" +
         R"("scheduler":"daemon","acted":1,"interval_s":60,"detail":")" + detail + "\"" + extra + "}}";
}

// The load and both counts are words the pattern accepts but to_f64 cannot convert, so the reading
// stands with those three fields empty.
constexpr const char* kUnavailable =
    "machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m unavailable, None runnable of None processes";
// The second verb the pattern knows, with the load and both counts given as figures.
constexpr const char* kCrosses =
    "machine 91.5% crosses band 80% (7.3 of 8 cores) -> hot; load_15m 6.25, 4 runnable of 310 processes";

TEST(FleetReadingPattern, BothWordingsAndAbsentFigures) {
  // The timestamp is passed through unchecked: "T" is no time, yet the reading is accepted.
  auto r = parse_reading(kUnavailable, "T", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->busy_pct, 12);
  EXPECT_EQ(r->band_pct, 80);
  EXPECT_EQ(r->cores, 1.0);
  EXPECT_EQ(r->verdict, "ok");
  EXPECT_EQ(r->load_15m, std::nullopt);
  EXPECT_EQ(r->runnable, std::nullopt);
  EXPECT_EQ(r->processes, std::nullopt);
  EXPECT_EQ(r->ts_ms, 5);
  // The match need not start at the beginning of the detail.
  auto hot = parse_reading(std::string("prefix; ") + kCrosses, "T", 0);
  ASSERT_TRUE(hot);
  EXPECT_EQ(hot->busy_pct, 91.5);
  EXPECT_EQ(hot->cores, 7.3);
  EXPECT_EQ(hot->load_15m, 6.25);
  EXPECT_EQ(hot->runnable, 4.0);
  EXPECT_EQ(hot->processes, 310.0);
  // `near` is neither verb and the cores part is missing, so nothing comes back rather than a
  // half-filled reading.
  EXPECT_FALSE(parse_reading("machine 12% near band 80%", "T", 0));
  EXPECT_FALSE(parse_reading("", "T", 0));
}

TEST(FleetEventPass, LinesTypesTimesAndCounters) {
  const fs::path home_journal = tree() / "state/agents/events.jsonl";
  const fs::path root_journal = tree() / "state/events.jsonl";
  // Holds both memory figures, so one line feeds the samples and the memory series at once. Its
  // `sessions` array is empty but present.
  const std::string sample =
      R"({"ts":"2026-12-31T09:00:00Z","type":"machine_sample","source":"daemon","data":{"compressor_gb":1.5,"swap_used_gb":0.5,"sessions":[]}})";
  // The second line ends in \r\n and the last has no newline at all; both must still be read as
  // whole lines. One tick carries a valid reading and a skip reason: the reading wins, because the
  // detail is parsed first.
  write_file(home_journal,
             sample + "\n" +
                 tick("2026-03-01T16:05:09.750+02:00", kCrosses) + "\r\n" +
                 tick("2026-12-31T09:01:00Z", "machine watch down; band unknown", R"(,"skip_reason":"machine_unreadable")") + "\n" +
                 tick("2026-12-31T09:02:00Z", "band 80% but odd") + "\n" +
                 tick("2026-12-31T09:03:00Z", "no figures") + "\n" +
                 tick("2026-12-31T09:04:00Z", kUnavailable, R"(,"skip_reason":"machine_unreadable")") + "\n" +
                 R"({"ts":"2026-12-31T09:05:00Z","type":"control_plane_tick","data":{"arm":"other","detail":"band"}})" "\n" +
                 R"({"kind":"machine_sample","ts":"2026-12-31T09:06:00Z","data":{"leads":1,"workers":"3"}})" "\n" +
                 R"({"type":"lead_checkin","data":{"live_workers":3}})" "\n" +
                 R"({"type":"lead_checkin","ts":"yesterday","data":{"live_workers":3}})" "\n" +
                 R"({"data":{"live_workers":3}})" "\n" +
                 "not json\n" +
                 R"({"ts":"2026-12-31T09:07:00Z","type":"spawn_gate_refused"})" "\n" +
                 R"({"ts":"2026-12-31T09:08:00Z","type":"lead_checkin","data":{"live_workers":"4"}})" "\n" +
                 R"({"ts":"2026-12-31T09:09:00Z","type":"lead_checkin","data":{"live_workers":4}})");
  // The same sample in the state root's journal counts once; an older refusal
  // read later makes the series' last older than its first.
  write_file(root_journal, sample + "\n" + R"({"ts":"2026-12-01T00:00:00Z","type":"spawn_gate_refused"})" "\n");

  // The third journal does not exist and must simply add nothing.
  const EventPass pass = event_pass({home_journal, root_journal, tree() / "missing/events.jsonl"});
  // One comes from the shared line, the other from the line that names its type with `kind`.
  ASSERT_EQ(pass.samples.size(), 2u);
  // The flag tells an empty session list from an absent one.
  EXPECT_TRUE(pass.samples[0].has_sessions);
  EXPECT_FALSE(pass.samples[1].has_sessions);
  EXPECT_EQ(pass.samples[1].leads, 1.0);
  // The text "3" is not converted: a member that is no JSON number counts as absent.
  EXPECT_EQ(pass.samples[1].workers, std::nullopt);
  // The second sample has neither memory figure, and a point needs both.
  ASSERT_EQ(pass.memory.size(), 1u);
  EXPECT_EQ(pass.memory_cov.rows, 1u);

  ASSERT_EQ(pass.readings.size(), 2u);
  // 16:05:09.750 at +02:00 is 14:05:09 UTC. The stored text drops the fraction, while ts_ms keeps
  // the 750 milliseconds.
  EXPECT_EQ(pass.readings[0].ts, "2026-03-01T14:05:09Z");
  EXPECT_EQ(pass.readings[0].ts_ms % 1000, 750);
  EXPECT_EQ(pass.readings[0].ts.substr(0, 13), "2026-03-01T14");
  EXPECT_EQ(pass.readings_cov.rows, 5u);  // the other arm's tick is not counted
  // "machine watch down; band unknown" lands here in spite of the word `band`, since the skip
  // reason is looked at before that word. The other one is "no figures".
  EXPECT_EQ(pass.no_reading, 2u);
  // "band 80% but odd" mentions a band, fits neither wording and gives no skip reason.
  EXPECT_EQ(pass.unrecognized, 1u);
  // These are the check-ins with no `ts` and with "yesterday". The line without a type and the one
  // that is not JSON leave this counter alone.
  EXPECT_EQ(pass.skipped_no_ts, 2u);

  EXPECT_EQ(pass.refusals_cov.rows, 2u);
  // First and last follow the order of reading, so the order of the paths decides them.
  EXPECT_EQ(pass.refusals_cov.first, "2026-12-31T09:07:00Z");
  EXPECT_EQ(pass.refusals_cov.last, "2026-12-01T00:00:00Z");
  ASSERT_EQ(pass.live.size(), 1u);
  EXPECT_EQ(pass.live[0].value, 4.0);
}

TEST(FleetEventPass, ReadsEventsStoredThroughTheEventStore) {
  const fs::path journal = tree() / "state/agents/events.jsonl";
  auto stored = event_store::append_envelope(journal, tick("2026-12-31T10:00:00Z", kCrosses));
  ASSERT_TRUE(stored) << stored.error().message();
  write_file(tree() / "state/events.jsonl", tick("2026-12-31T10:01:00Z", kUnavailable) + "\n");
  const EventPass pass = event_pass({journal, tree() / "state/events.jsonl"});
  // Readings come in the order of the paths, so index 0 is the appended tick.
  ASSERT_EQ(pass.readings.size(), 2u);
  EXPECT_EQ(pass.readings[0].load_15m, 6.25);
  EXPECT_EQ(pass.readings[1].load_15m, std::nullopt);
}

// Everything a pass holds, as one text a test can compare.
std::string pass_dump(const EventPass& p) {
  std::string out;
  // A dash keeps an absent number apart from 0. Numbers get six decimals, so an expected "2.5"
  // matches the start of "2.500000".
  const auto num = [](std::optional<double> v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const auto& r : p.readings)
    out += "reading " + r.ts + " " + std::to_string(r.ts_ms) + " " + std::to_string(r.busy_pct) + " " + r.verdict +
           " " + num(r.load_15m) + "\n";
  for (const auto& s : p.samples) {
    out += "sample " + s.ts + " " + num(s.leads) + " " + num(s.workers) + (s.has_sessions ? " sessions" : "") + "\n";
    // A sample holds only offsets into the pass's shared lists, so its holders and costs must be
    // fetched with the pass it came from.
    for (const auto& h : holders_of(p, s)) out += "  holder " + h.name + " " + num(h.rss_mb) + " " + h.session_id.value_or("-") + "\n";
    for (const auto& c : costs_of(p, s)) out += "  cost " + c.stage + " " + num(c.rss_mb) + " " + num(c.cpu_pct) + "\n";
  }
  for (const auto& m : p.memory) out += "memory " + m.ts + " " + num(m.compressor_gb) + " " + num(m.swap_used_gb) + "\n";
  for (const auto& r : p.refusals) out += "refusal " + r.ts + "\n";
  for (const auto& l : p.live) out += "live " + l.ts + " " + num(l.value) + "\n";
  // In this order "1 0 1 0" means one tick seen, none without a reading, one unrecognized and none
  // skipped.
  out += "counts " + std::to_string(p.readings_cov.rows) + " " + std::to_string(p.no_reading) + " " +
         std::to_string(p.unrecognized) + " " + std::to_string(p.skipped_no_ts) + "\n";
  return out;
}

// Each line is read once as written and once with an escaped member in front,
// which no one-pass read takes: the whole parse's answer. Both must agree, and
// hold what the case expects.
TEST(FleetEventPass, OnePassReadGivesTheWholeParsesAnswer) {
  // `want` is a piece of the dump, not all of it.
  struct Case {
    std::string line, want;
  };
  const std::string ts = R"("ts":"2026-12-31T09:00:00Z")";
  // Among the rules held here: of two members with the same name the last wins, so live_workers 1
  // then 2 gives 2; a `type` that is no text falls back to `kind`; -0 is read as an integer and
  // prints without a sign. A holder without a name is dropped, but a session without a stage is
  // kept as "unstaged", and a figure given as text becomes 0.
  const std::vector<Case> cases{
      {"{" + ts + R"(,"type":"control_plane_tick","data":{"arm":"machine_watch","detail":")" + kCrosses + R"("}})",
       "reading 2026-12-31T09:00:00Z 1798707600000 91.5"},
      {"{" + ts + R"(,"type":"control_plane_tick","data":{"arm":"machine_watch","detail":"say \"band\"\n\/"}})",
       "counts 1 0 1 0"},
      {"{" + ts + R"(,"type":"control_plane_tick","data":{"arm":"machine_watch","detail":"x","skip_reason":"machine_unreadable"}})",
       "counts 1 1 0 0"},
      {"{" + ts + R"(,"type":"lead_checkin","data":{"live_workers":-0}})", "live 2026-12-31T09:00:00Z 0.000000"},
      {"{" + ts + R"(,"type":"lead_checkin","data":{"live_workers":2.5e0}})", "live 2026-12-31T09:00:00Z 2.5"},
      {"{" + ts + R"(,"type":"lead_checkin","data":{"live_workers":true}})", "counts 0 0 0 0"},
      {"{" + ts + R"(,"type":"lead_checkin","data":{"live_workers":"3"}})", "counts 0 0 0 0"},
      {"{" + ts + R"(,"type":"machine_sample","data":{"leads":1,"workers":2,"compressor_gb":1.5,"swap_used_gb":0,)"
                  R"("top_rss":[{"name":"a","rss_mb":"9","session_id":"s"},7,{"rss_mb":3},{"name":"b","rss_mb":4,"x":{"y":[1,{}]}}],)"
                  R"("sessions":[{"stage":"build","rss_mb":1,"cpu_pct":2},[],{"cpu_pct":1}]}})",
       "  holder a 0.000000 s\n  holder b 4.000000 -\n  cost build 1.000000 2.000000\n  cost unstaged"},
      {"{" + ts + R"(,"type":"machine_sample","data":{"top_rss":{"name":"a"},"sessions":{}}})",
       "sample 2026-12-31T09:00:00Z - -\n"},
      {"{" + ts + R"(,"type":5,"kind":"spawn_gate_refused"})", "refusal 2026-12-31T09:00:00Z"},
      {"{" + ts + R"(,"type":"lead_checkin","data":5})", "counts 0 0 0 0"},
      {"{" + ts + R"(,"type":"lead_checkin","type":"spawn_gate_refused"})", "refusal 2026-12-31T09:00:00Z"},
      {"{" + ts + R"(,"type":"lead_checkin","data":{"live_workers":1,"live_workers":2}})", "live 2026-12-31T09:00:00Z 2.0"},
      {R"({"ts":"2026-12-31T09:00:00.5+01:00","type":"spawn_gate_refused"})", "refusal 2026-12-31T08:00:00Z"},
      {R"({"ts":"late","type":"spawn_gate_refused"})", "counts 0 0 0 1"},
      {"{" + ts + ",\"type\":\"control_plane_tick\",\"data\":{\"arm\":\"machine_watch\",\"detail\":\"band \xff\"}}",
       "counts 1 0 1 0"},
      {R"(["spawn_gate_refused"])", "counts 0 0 0 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path one = tree() / ("one" + std::to_string(n) + "/events.jsonl");
    // The number goes up only here, after both paths have used it, so a case's two journals share
    // it and no case overwrites another's.
    const fs::path whole = tree() / ("whole" + std::to_string(n++) + "/events.jsonl");
    write_file(one, c.line + "\n");
    // The added member is named "z", which the pass does not look up, so it may change the reader
    // but not the answer. The array line has no place for it and is written the same way twice.
    const std::string escaped = c.line.front() == '{' ? R"({"\u007a":"\u0041",)" + c.line.substr(1) : c.line;
    write_file(whole, escaped + "\n");
    const std::string got = pass_dump(event_pass({one}));
    EXPECT_EQ(got, pass_dump(event_pass({whole}))) << c.line;
    // Agreement alone would also hold if both readers were wrong in the same way, so the answer
    // itself is checked too.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.line << "\n" << got;
  }
}

}  // namespace
}  // namespace jiv::fleet_load
