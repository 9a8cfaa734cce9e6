/*
 * Checks the signal rules at the edges of their thresholds, then the roll-up reader, then the
 * whole verb through its exit status and output. SignalStore builds a real store in the test tree
 * and inserts rows at chosen times. The rule tests call read_signals with a fixed window start, so
 * they do not depend on the clock, while the tests of run() that need rows in the window must
 * place them relative to the current time.
 */
#include "doctor/event_signals/event_signals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/rollup.h"
#include "journal/event_store/schema.h"

namespace jiv::event_signals {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;
// A window start on a whole minute, far from the epoch, so six windows fit before it.
constexpr std::int64_t kStart = 1000 * kDay;

// `data` is JSON text that goes into the stored line as it is, so it must be valid for the
// statements that extract from it.
struct Row {
  std::string type;
  std::int64_t ts_ms;
  std::string data = "{}";
  bool rejected = false;
};

// A store of rows at chosen times, put in one transaction.
struct SignalStore {
  fs::path journal, store;
  store_conn::Conn c;

  // The name picks the directory, so cases of one table get separate stores and do not see each
  // other's rows. EXPECT is used because gtest's ASSERT macros return from the function and cannot
  // stand in a constructor.
  explicit SignalStore(const std::string& name = "j") {
    journal = tree() / name / "events.jsonl";
    fs::create_directories(journal.parent_path());
    store = *event_store::try_store_path(journal);
    auto opened = event_store::open_store(store);
    EXPECT_TRUE(opened) << opened.error().text;
    c = std::move(*opened);
  }

  void add(const std::vector<Row>& rows) {
    // The counter runs on across all stores of the process and is written into the line too, so
    // even rows with equal type, time and data differ in id and hash, and each insert can be
    // required to add exactly one row.
    static int serial = 0;
    ASSERT_TRUE(c.exec("BEGIN"));
    for (const Row& in : rows) {
      event_store::RowInput r;
      r.event_id = "evt:signal-" + std::to_string(++serial);
      r.line = R"({"type":")" + in.type + R"(","n":)" + std::to_string(serial) + R"(,"data":)" + in.data + "}";
      const auto h = event_store::sha256(r.line);
      r.row_hash.assign(h.begin(), h.end());
      r.ts_ms = in.ts_ms;
      r.type = in.type;
      r.source = "test";
      // A reason of any kind marks the row as rejected; the signal statements take only rows where
      // it is NULL.
      if (in.rejected) r.reject_reason = "invalid";
      auto n = event_store::insert_v2_row(c, event_store::RowTable::events, r);
      ASSERT_TRUE(n && *n == 1);
    }
    ASSERT_TRUE(c.exec("COMMIT"));
  }
  // `n` rows of `type` from `from`, `step` apart.
  void spread(const std::string& type, std::int64_t n, std::int64_t from, std::int64_t step) {
    // A count of 0 adds nothing, which the case tables use for "no prior rows".
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < n; ++i) rows.push_back({type, from + i * step});
    add(rows);
  }

  std::vector<Signal> signals(const SignalThresholds& t = {}) {
    auto r = read_signals(c, store.string(), kStart, t);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<Signal>{};
  }
};

std::string tick(std::optional<std::string> arm, std::string skip, std::string detail) {
  nlohmann::json d = {{"skip_reason", skip}, {"detail", detail}};
  // Without an arm the key is left out altogether, so the extraction gives NULL and not an empty
  // name.
  if (arm) d["arm"] = *arm;
  return d.dump();
}

TEST(EventSignals, EmptyStoreIsClean) {
  SignalStore s;
  EXPECT_TRUE(s.signals().empty());
  auto types = distinct_types(s.c);
  ASSERT_TRUE(types);
  EXPECT_TRUE(types->empty());
}

// The types go in out of order and with repeats, so both the sorting and the merging are shown.
TEST(EventSignals, DistinctTypesAscending) {
  SignalStore s;
  s.add({{"b", 1}, {"a", 2}, {"c", 3}, {"a", 4}, {"b", 5}});
  auto types = distinct_types(s.c);
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventSignals, BurstsCountWholeMinutes) {
  // A type with 1000 rows in the window and no history also meets the spike rule, so this entry
  // turns up beside the burst, and alone when the rows straddle a minute.
  const Signal lone{"spike", "t", 1000, "no prior rows"};
  struct Case {
    const char* name;
    std::int64_t first, second;  // rows in the minute at kStart + 10 minutes, and the next one
    std::vector<Signal> want;
  };
  const std::vector<Case> cases = {
      {"999 in one minute", 999, 0, {}},
      {"1000 in one minute", 1000, 0, {{"burst", "t", 1000, "rows in one minute"}, lone}},
      {"1000 straddling a minute", 500, 500, {lone}},
      {"1000 and more beside", 1000, 400, {{"burst", "t", 1000, "rows in one minute"}, {"spike", "t", 1400, "no prior rows"}}},
  };
  for (const Case& k : cases) {
    SignalStore s(k.name);
    const std::int64_t m = kStart + 10 * kMinute;
    // The straddling rows lie within sixty seconds of each other.
    s.spread("t", k.first, m + kMinute - k.first * 10 - (k.second ? 0 : kMinute - k.first * 10 - 1), 10);
    s.spread("t", k.second, m + kMinute, 10);
    EXPECT_EQ(s.signals(), k.want) << k.name;
  }
}

TEST(EventSignals, BurstIgnoresRejectedRowsAndRowsBeforeTheWindow) {
  SignalStore s;
  std::vector<Row> rows;
  // 999 accepted rows stop one short of both limits. Counting the rejected row would bring the
  // minute to 1000, and counting the five earlier rows as recent would bring the spike count to
  // 1004.
  for (int i = 0; i < 999; ++i) rows.push_back({"t", kStart + i});
  rows.push_back({"t", kStart + 999, "{}", true});
  for (int i = 0; i < 5; ++i) rows.push_back({"t", kStart - 1 - i});
  s.add(rows);
  EXPECT_TRUE(s.signals().empty());
}

TEST(EventSignals, SpikesAgainstTheTypesOwnPast) {
  // Equal to the default window, so the prior rows can be placed in whole windows before kStart.
  const std::int64_t W = kDay;
  struct Case {
    const char* name;
    std::int64_t prior_rows, prior_from, prior_step, recent;
    std::vector<Signal> want;
  };
  // In the cases averaging 250 the oldest row lies exactly four windows back, so 1000 / 4 = 250
  // and five times that is 1250, which 1249 misses. With averages of 1 and 2 the factor asks for
  // only 5 and 10, so the minimum of 1000 decides. The 5000 rows that begin 1 ms short of a full
  // window back give zero whole windows, and those eight windows back lie outside the six-window
  // baseline; both read as no past.
  const std::vector<Case> cases = {
      {"no prior rows", 0, 0, 0, 1000, {{"spike", "t", 1000, "no prior rows"}}},
      {"below spike_min", 0, 0, 0, 999, {}},
      {"four windows averaging 250, 1249 recent", 1000, kStart - 4 * W, 4 * W / 1000, 1249, {}},
      {"four windows averaging 250, 1250 recent", 1000, kStart - 4 * W, 4 * W / 1000, 1250,
       {{"spike", "t", 1250, "prior average 250 per window"}}},
      {"an average of 1 fires at 1000", 6, kStart - 6 * W, W, 1000,
       {{"spike", "t", 1000, "prior average 1 per window"}}},
      {"an average of 2 needs 1000 still", 12, kStart - 6 * W, W / 2, 999, {}},
      {"history under one window", 5000, kStart - W + 1, 1000, 1000, {{"spike", "t", 1000, "no prior rows"}}},
      {"rows older than the baseline", 5000, kStart - 8 * W, 1, 1000, {{"spike", "t", 1000, "no prior rows"}}},
  };
  for (const Case& k : cases) {
    SignalStore s(k.name);
    s.spread("t", k.prior_rows, k.prior_from, k.prior_step);
    s.spread("t", k.recent, kStart, 1000);  // one row a second: never a burst
    EXPECT_EQ(s.signals(), k.want) << k.name;
  }
}

TEST(EventSignals, ArmErrorsByPattern) {
  // The first five match through the skip reason, the other four through the detail. The mixed
  // case shows that matching ignores case, and "OS Error 2", having no colon after "error", is
  // caught by the "os error" pattern alone.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"FAILED", ""},       {"some error", ""}, {"TimeOut", ""},         {"broken pipe", ""},
      {"unreadable", ""},   {"", "git Failed: x"}, {"", "status=FAILED"}, {"", "Error: boom"},
      {"", "OS Error 2"},
  };
  for (const auto& [skip, detail] : failing) {
    SignalStore s("p" + std::to_string(&skip - &failing[0].first));
    std::vector<Row> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({"control_plane_tick", kStart + i * 1000, tick("gc", skip, detail)});
    s.add(rows);
    // The detail comes back in its original case, since only the matching lowers it. Ten ticks are
    // just enough for the default limit.
    EXPECT_EQ(s.signals(), (std::vector<Signal>{{"arm_errors", "gc", 10, detail}})) << skip << detail;
  }
}

TEST(EventSignals, ArmErrorsThresholdUnknownArmAndOrder) {
  SignalStore s;
  std::vector<Row> rows;
  // Nine failures are one short of the limit, so a single idle, rejected or earlier tick counted
  // by mistake would make this arm appear in the result.
  for (int i = 0; i < 9; ++i) rows.push_back({"control_plane_tick", kStart + i, tick("nine", "failed", "")});
  for (int i = 0; i < 10; ++i)
    rows.push_back({"control_plane_tick", kStart + 100 + i, tick(std::nullopt, "error", "d" + std::to_string(i))});
  for (int i = 0; i < 12; ++i) rows.push_back({"control_plane_tick", kStart + 200 + i, tick("many", "timeout", "")});
  // Healthy ticks, rejected ones and ticks before the window never count.
  for (int i = 0; i < 20; ++i) rows.push_back({"control_plane_tick", kStart + 300 + i, tick("nine", "idle", "ok")});
  rows.push_back({"control_plane_tick", kStart + 400, tick("nine", "failed", ""), true});
  rows.push_back({"control_plane_tick", kStart - 1, tick("nine", "failed", "")});
  s.add(rows);
  // The arm with 12 failures comes before the one with 10 although its rows went in later, and
  // "d9" is the greatest of the details d0 to d9.
  EXPECT_EQ(s.signals(), (std::vector<Signal>{{"arm_errors", "many", 12, ""}, {"arm_errors", "unknown", 10, "d9"}}));
}

TEST(EventSignals, DaemonRestarts) {
  for (int n : {12, 13}) {
    SignalStore s("n" + std::to_string(n));
    std::vector<Row> rows;
    // Alternating the two types shows that finished and failed sweeps are added into one count.
    for (int i = 0; i < n; ++i) rows.push_back({i % 2 ? "keeper_sweep_done" : "keeper_sweep_failed", kStart + i});
    // With n = 12, either this earlier row or the rejected one below would lift the count to 13
    // and raise the signal.
    rows.push_back({"keeper_sweep_done", kStart - 1});
    rows.push_back({"keeper_sweep_done", kStart + 50, "{}", true});
    s.add(rows);
    const std::vector<Signal> want =
        n > 12 ? std::vector<Signal>{{"daemon_restarts", "daemon", 13, "daemon starts in the window"}}
               : std::vector<Signal>{};
    EXPECT_EQ(s.signals(), want) << n;
  }
}

TEST(EventSignals, ListOrderBurstsSpikesArmsDaemon) {
  SignalStore s;
  // "b" goes in before "a", yet the result lists "a" first, because the types are walked in
  // ascending order. The rows lie 1 ms apart within one minute, so each type gives a burst and a
  // spike.
  for (const std::string ty : {"b", "a"}) s.spread(ty, 1000, kStart + 5 * kMinute, 1);
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({"control_plane_tick", kStart + i, tick("gc", "failed", "")});
  for (int i = 0; i < 13; ++i) rows.push_back({"keeper_sweep_done", kStart + i});
  s.add(rows);
  const std::vector<Signal> want = {
      {"burst", "a", 1000, "rows in one minute"}, {"burst", "b", 1000, "rows in one minute"},
      {"spike", "a", 1000, "no prior rows"},      {"spike", "b", 1000, "no prior rows"},
      {"arm_errors", "gc", 10, ""},               {"daemon_restarts", "daemon", 13, "daemon starts in the window"},
  };
  EXPECT_EQ(s.signals(), want);
}

TEST(EventSignals, AStatementFailureNamesTheStore) {
  SignalStore s;
  // With the table gone the very first statement fails. The store argument serves only as the
  // label in front of SQLite's message, so it need not be a real path.
  ASSERT_TRUE(s.c.exec("DROP TABLE events"));
  auto r = read_signals(s.c, "the-store", kStart, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the-store: no such table: events");
}

TEST(EventRollup, GroupsFromTheCutOffInOrder) {
  SignalStore s;
  // A store that has no roll-up table yet gives an empty list, not an error.
  auto none = event_store::read_rollup(s.c, "2026-01-01");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(s.c.exec(
      "CREATE TABLE event_rollup (day TEXT NOT NULL, type TEXT NOT NULL, subject TEXT NOT NULL, stored INTEGER NOT "
      "NULL, occurrences INTEGER NOT NULL, PRIMARY KEY (day, type, subject));"
      "INSERT INTO event_rollup VALUES ('2025-12-31','x','s',100,100),('2026-01-02','x','s',1,2),"
      "('2026-01-01','x','s',3,4),('2026-01-03','b','s',5,6),('2026-01-03','a','t',5,6),('2026-01-03','a','s',1,6),"
      "('2026-01-05','z','',9,50)"));
  auto rows = event_store::read_rollup(s.c, "2026-01-01");
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> got;
  for (const auto& r : *rows)
    got.push_back(r.since_day + " " + r.type + " " + r.subject + " " + std::to_string(r.stored) + " " +
                  std::to_string(r.occurrences));
  // Days are added up per type and subject, and the day shown is the earliest one counted: for x,
  // 3 + 1 stored and 4 + 2 occurrences since 2026-01-01, with the 100 of the day before the
  // cut-off left out. The largest occurrences come first, and the four groups tied at 6 follow by
  // type and subject.
  EXPECT_EQ(got, (std::vector<std::string>{"2026-01-05 z  9 50", "2026-01-03 a s 1 6", "2026-01-03 a t 5 6",
                                           "2026-01-03 b s 5 6", "2026-01-01 x s 4 6"}));
}

using Ran = jiv::testing::Captured;
// The verb runs inside the test process, so `code` is its return value.
Ran signals_run(std::vector<std::string> words) {
  return jiv::testing::captured_stdio([&] { return run(words); });
}

constexpr const char* kUsageLine =
    "usage: jiv doctor event signals [--events <events.jsonl>] [--window-hours N] [--pruned-days N] [--check]\n";

TEST(EventSignalsRun, UsageErrors) {
  // The store has to exist because the two largest `--pruned-days` values are refused only after
  // the store has been found; without it those cases would end with 1.
  SignalStore s;
  const std::string j = s.journal.string();
  const std::string win = "error: --window-hours takes a positive integer\n";
  const std::string pr = "error: --pruned-days takes a positive integer\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // 2562047788016 hours is the first window whose milliseconds leave 64 bits, while twenty nines
  // already overflow the number parser. 100000000 days is a valid number that lands before the
  // year 0, and 9223372036854775807 overflows when turned into seconds. The last two words show
  // the quoting of an unknown argument and the replacement of a byte that is not UTF-8.
  const std::vector<Case> cases = {
      {{"--events"}, "error: --events takes a journal path\n"},
      {{"--events", j, "--window-hours", "0"}, win},
      {{"--events", j, "--window-hours", "-3"}, win},
      {{"--events", j, "--window-hours", "1.5"}, win},
      {{"--events", j, "--window-hours", ""}, win},
      {{"--events", j, "--window-hours", "+"}, win},
      {{"--events", j, "--window-hours"}, win},
      {{"--events", j, "--window-hours", "2562047788016"}, win},
      {{"--events", j, "--window-hours", "99999999999999999999"}, win},
      {{"--events", j, "--pruned-days", "0"}, pr},
      {{"--events", j, "--pruned-days", "-3"}, pr},
      {{"--events", j, "--pruned-days", "1.5"}, pr},
      {{"--events", j, "--pruned-days", ""}, pr},
      {{"--events", j, "--pruned-days"}, pr},
      {{"--events", j, "--pruned-days", "100000000"}, pr},
      {{"--events", j, "--pruned-days", "9223372036854775807"}, pr},
      {{"--help"}, "error: unknown argument \"--help\"\n"},
      {{"--chek"}, "error: unknown argument \"--chek\"\n"},
      {{"a\"b\\c\n"}, "error: unknown argument \"a\\\"b\\\\c\\n\"\n"},
      {{"\xff"}, "error: unknown argument \"\xEF\xBF\xBD\"\n"},
  };
  for (const Case& k : cases) {
    Ran r = signals_run(k.words);
    EXPECT_EQ(r.code, 2) << k.err;
    EXPECT_EQ(r.err, k.err + kUsageLine);
    EXPECT_EQ(r.out, "");
  }
}

TEST(EventSignalsRun, MissingOrUnnamedStore) {
  const fs::path j = tree() / "none" / "events.jsonl";
  Ran r = signals_run({"--events", j.string()});
  EXPECT_EQ(r.code, 1);
  // The message names the store, not the journal: events.jsonl maps to events.db in the same
  // directory.
  EXPECT_EQ(r.err, "error: store " + (tree() / "none" / "events.db").string() + " does not exist\n");
  EXPECT_EQ(r.out, "");

  // The expected text is taken from the path function itself, so the test holds the verb to
  // passing it on unchanged.
  auto refused = event_store::try_store_path("");
  ASSERT_FALSE(refused);
  r = signals_run({"--events", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + refused.error().text + "\n");
  EXPECT_EQ(r.out, "");
}

// The ordered type keeps the keys as printed, so a dump of a part can be compared with literal
// text. The output must be non-empty, as its last character is read before parsing.
nlohmann::ordered_json report_of(const Ran& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.back(), '\n');
  return nlohmann::ordered_json::parse(r.out);
}

TEST(EventSignalsRun, DefaultsReadTheAgentsHomeStore) {
  // The directory set here and the store's name below must agree, since with no `--events` the
  // journal is looked up under this home.
  jiv::testing::EnvScope env({{"JIV_AGENTS_HOME", (tree() / "agents").string()}});
  SignalStore s("agents");
  Ran r = signals_run({});
  EXPECT_EQ(r.code, 0);
  // Comparing the whole line pins the key order and the defaults of 24 hours and 30 days.
  EXPECT_EQ(r.out, R"({"store":)" + nlohmann::json((tree() / "agents" / "events.db").string()).dump() +
                       R"(,"window_hours":24,"clean":true,"signals":[],"pruned_days":30,"pruned":[]})" "\n");
  r = signals_run({"--check", "--window-hours", "+6", "--pruned-days", "2"});
  EXPECT_EQ(r.code, 0);
  auto v = report_of(r);
  EXPECT_EQ(v["window_hours"], 6);
  EXPECT_EQ(v["pruned_days"], 2);
}

TEST(EventSignalsRun, CheckExitsThreeOnlyOnSignals) {
  SignalStore s;
  // The verb takes its window from the system clock, so these rows are placed relative to now
  // instead of kStart.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A roll-up row of today only: listed, but no signal.
  ASSERT_TRUE(s.c.exec(
      "CREATE TABLE event_rollup (day TEXT NOT NULL, type TEXT NOT NULL, subject TEXT NOT NULL, stored INTEGER NOT "
      "NULL, occurrences INTEGER NOT NULL, PRIMARY KEY (day, type, subject));"
      "INSERT INTO event_rollup VALUES (date('now'),'x','s',3,4), ('1999-01-01','old','s',1,1)"));
  const std::string j = s.journal.string();
  Ran r = signals_run({"--events", j, "--check"});
  EXPECT_EQ(r.code, 0);
  auto v = report_of(r);
  EXPECT_EQ(v["clean"], true);
  // The 1999 row lies before the default 30 days and is left out, and a roll-up row alone leaves
  // the report clean.
  ASSERT_EQ(v["pruned"].size(), 1u);
  // The day is taken from the answer, because SQLite chose it when the row was inserted.
  EXPECT_EQ(v["pruned"][0].dump(), R"({"since_day":")" + v["pruned"][0]["since_day"].get<std::string>() +
                                       R"(","type":"x","subject":"s","stored":3,"occurrences":4})");

  std::vector<Row> rows;
  // Thirteen starts two hours ago are one over the limit; they lie inside the default 24 hours but
  // outside a window of one hour.
  for (int i = 0; i < 13; ++i) rows.push_back({"keeper_sweep_done", now - 2 * 3'600'000 + i});
  s.add(rows);
  r = signals_run({"--events", j});
  EXPECT_EQ(r.code, 0);
  v = report_of(r);
  EXPECT_EQ(v["clean"], false);
  EXPECT_EQ(v["signals"].dump(),
            R"([{"signal":"daemon_restarts","subject":"daemon","count":13,"detail":"daemon starts in the window"}])");
  r = signals_run({"--check", "--events", j});
  EXPECT_EQ(r.code, 3);
  // Rows older than the window are outside it; the later option wins.
  r = signals_run({"--check", "--events", j, "--window-hours", "+6", "--window-hours", "1"});
  // With the 6-hour window the two-hour-old rows would fire and the status would be 3, so 0 shows
  // that the later value was used.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(report_of(r)["window_hours"], 1);
  r = signals_run({"--check", "--events", j, "--events", (tree() / "other" / "events.jsonl").string()});
  // The second path has no store, so status 1 shows that it replaced the first.
  EXPECT_EQ(r.code, 1);
}

TEST(EventSignalsRun, RollupFailureWinsOverPrinting) {
  SignalStore s;
  // A table of the right name without the expected columns makes only the roll-up read fail; the
  // signals can still be read, yet no partial report may be printed.
  ASSERT_TRUE(s.c.exec("CREATE TABLE event_rollup (x)"));
  Ran r = signals_run({"--events", s.journal.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no such column: day\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace jiv::event_signals
