/*
 * Pins the JSON shape of the intel records and the reading of timestamps. The JSON tests fill
 * records by hand, run them through the builders and compare key lists or whole dumps, so a
 * renamed, moved or dropped member fails here. The timestamp test walks a table of texts, and the
 * last test fixes the bus log path under a controlled environment. No fold is run.
 */
#include "intel/records/records.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::intel {
namespace {

using json_text::Json;

// Returns the keys in iteration order, which lets a test compare member order as well as member
// names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SessionRowJson, AnEmptyRowWritesAllMembersInOrderWithNulls) {
  SessionRow row;
  row.harness = "claude";
  row.session = "s1";
  // 0xff can't occur in valid UTF-8, so this path forces the lossy branch. The "\xef\xbf\xbd"
  // expected below is U+FFFD in UTF-8.
  row.path = std::string("/t/\xff.jsonl");
  Json j = session_row_json(row);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"harness", "session", "path", "started", "duration_s", "kind",
                                                  "counters", "operator_turns", "tool_use", "commits", "mtime", "size",
                                                  "node", "pr_number", "relay", "tokens", "lines", "tool_errors",
                                                  "languages", "interruptions", "response_s", "substantive", "idle",
                                                  "sampled"}));
  // These are the optional members; each must be written as null, because a reader may rely on the
  // key being there.
  for (const char* k : {"started", "duration_s", "node", "pr_number", "tokens", "lines", "tool_errors", "languages"})
    EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_EQ(j["path"], "/t/\xef\xbf\xbd.jsonl");  // shown with a replacement character
  EXPECT_EQ(j["kind"], "unattended");
  EXPECT_EQ(json_text::compact_dumps(j["relay"]), "[]");
}

TEST(SessionRowJson, PresentValuesKeepTheirTypesAndMapsTheirKeyOrder) {
  SessionRow row;
  row.started = "2025-03-01T12:34:56Z";
  // A negative value shows that the duration keeps its sign.
  row.duration_s = -3;
  // Given out of key order on purpose; the expected list below is sorted.
  row.counters = {{"unknown", 1}, {"operator", 2}, {"keepalive", 0}};
  row.operator_turns = {"2025-03-01T12:34:56.100Z"};
  row.node = "n-7";
  row.pr_number = 42;
  row.tokens = session_activity::Tokens{1, 2, 3, 4};
  row.lines = Lines{5, 6};
  row.tool_errors = std::map<std::string, std::uint64_t>{{"other", 1}, {"command_failed", 2}};
  // Present but empty, so it must come out as {} and not as the null of an absent map.
  row.languages = std::map<std::string, std::uint64_t>{};
  row.response_s = {2, 3600};
  // Positional initialisation: the values follow RelayFacet's declaration order, so reordering its
  // fields changes what this line means. The mix of true and false lets the dump below catch flags
  // written under each other's names.
  row.relay.push_back(RelayFacet{"m1", std::nullopt, "2025-01-01T00:00:00Z", 80, true, false, true, false, true});
  Json j = session_row_json(row);
  EXPECT_EQ(j["pr_number"], 42);
  // The comparison with 42 alone would also pass for a signed number, so the type is checked
  // separately.
  EXPECT_TRUE(j["pr_number"].is_number_unsigned());
  EXPECT_EQ(j["duration_s"], -3);
  EXPECT_EQ(keys_of(j["counters"]), (std::vector<std::string>{"keepalive", "operator", "unknown"}));
  EXPECT_EQ(json_text::compact_dumps(j["tokens"]), R"({"input":1,"output":2,"cache_read":3,"cache_write":4})");
  EXPECT_EQ(json_text::compact_dumps(j["lines"]), R"({"added":5,"removed":6})");
  EXPECT_EQ(json_text::compact_dumps(j["tool_errors"]), R"({"command_failed":2,"other":1})");
  EXPECT_EQ(json_text::compact_dumps(j["languages"]), "{}");
  EXPECT_EQ(json_text::compact_dumps(j["relay"]),
            R"([{"id":"m1","from_session":null,"ts":"2025-01-01T00:00:00Z","words":80,"delivered":true,)"
            R"("answered":false,"within_contract":true,"control":false,"duplicate":true}])");
  EXPECT_EQ(json_text::compact_dumps(j["response_s"]), "[2,3600]");
}

TEST(ReportJson, EveryRecordWritesItsMembersInOrderAndItsMapsByKey) {
  Report r;
  r.days = 14;
  // The second root holds an invalid byte, which checks that list items are converted too.
  r.scope = {{"claude", "codex"}, false, {"web"}, {"/w/web", std::string("/w/\xfe")}};
  r.sessions.push_back(SessionRow{});
  NodeRow n;
  n.node = "N1";
  n.sessions = 2;
  // Inserted in reverse, so the expected dump proves that the pairs are written by key.
  n.pairs = {{"bbbb > aaaa", 1}, {"aaaa > bbbb", 2}};
  n.unanswered = 1;
  // The median is set and the longest silence is left out, so one node shows both the number and
  // the null form.
  n.median_reply_s = 300;
  r.nodes = {n};
  r.skipped = {{"opencode", "db: locked"}};
  r.totals.counters = {{"unknown", 1}, {"operator", 2}};
  r.witness = {3, 1, 2, 0, 1, std::nullopt};
  r.events = {{"loop_check", 2}, {"blocked", 1}};
  r.events_scope = "machine-global";
  const Json j = report_json(r);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"days", "scope", "sessions", "nodes", "skipped", "totals", "witness",
                                                  "events", "events_scope", "populations", "activity", "hours",
                                                  "response_time", "parallel", "daily", "daily_undated", "sample"}));
  EXPECT_EQ(json_text::compact_dumps(j["scope"]),
            R"({"harnesses":["claude","codex"],"all_projects":false,"projects":["web"],"roots":["/w/web","/w/\ufffd"]})");
  EXPECT_EQ(json_text::compact_dumps(j["nodes"]),
            R"([{"node":"N1","sessions":2,"pairs":{"aaaa > bbbb":2,"bbbb > aaaa":1},"unanswered":1,)"
            R"("median_reply_s":300,"longest_silence_s":null}])");
  // Sessions stay 0 although the report holds one row, because the totals are written as given and
  // not recounted.
  EXPECT_EQ(json_text::compact_dumps(j["totals"]),
            R"({"sessions":0,"operator_sessions":0,"counters":{"operator":2,"unknown":1},"relay_rows":0,)"
            R"("undelivered":0,"unanswered":0})");
  EXPECT_EQ(keys_of(j["witness"]), (std::vector<std::string>{"submits", "bound", "unbound", "unresolved",
                                                             "unwitnessed_sessions", "latency_p95_ms"}));
  EXPECT_EQ(json_text::compact_dumps(j["events"]), R"({"blocked":1,"loop_check":2})");
  EXPECT_EQ(j["skipped"]["opencode"], "db: locked");
  EXPECT_EQ(j["sessions"].size(), 1u);
  // A default Json is null, so a report for which no sample was set still has the member.
  EXPECT_TRUE(j["sample"].is_null());
}

TEST(TsSecs, ReadsTheExactFormAndTheFirstNineteenBytesOfLongerOnes) {
  // 20148 days of 86400 s give 1740787200 for midnight, and 12:34:56 adds 45296.
  const std::uint64_t base = 1740832496;  // 2025-03-01T12:34:56Z
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // The refused rows fail at different steps. "…12:34:5" has 18 bytes and is too short to cut. The
  // one with a space is long enough, but its first 19 bytes plus "Z" still lack the T. With
  // "\xc3\xa9" after 18 bytes, index 19 holds 0xa9, a continuation byte, so the cut is refused
  // before reading.
  const Case cases[] = {
      {"2025-03-01T12:34:56Z", base},
      {"2025-03-01T12:34:56", base},
      {"2025-03-01T12:34:56.789Z", base},
      {"2025-03-01T12:34:56.5+01:00", base},  // the offset is ignored
      {"2025-03-01T12:34:56+01:00", base},
      {"2025-03-01T12:34:5", std::nullopt},
      {"2025-03-01 12:34:56Z", std::nullopt},
      {"2025-03-01T12:34:56\xc3\xa9", base},  // byte 19 starts a character
      {"2025-03-01T12:34:5\xc3\xa9", std::nullopt},  // byte 19 is inside one
      {"", std::nullopt},
      {"not a time at all, really", std::nullopt},
  };
  // The text is streamed into the failure message, since the loop gives all cases the same source
  // line.
  for (const auto& c : cases) EXPECT_EQ(ts_secs(c.text), c.want) << c.text;
}

// With the bus directory unset and an inbox root given, the log lies in .bus under that root and
// the "/state" argument is not used. EnvScope sets both variables so that the caller's own
// environment can't change the result.
TEST(BusLogPath, IsTheMailBusPlace) {
  testing::EnvScope env({{"JIV_BUS_DIR", std::nullopt}, {"JIV_INBOX_ROOT", "/i"}});
  EXPECT_EQ(bus_log_path("/state").string(), "/i/.bus/messages.jsonl");
}

}  // namespace
}  // namespace jiv::intel
