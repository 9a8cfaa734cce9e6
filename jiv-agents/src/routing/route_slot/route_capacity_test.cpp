/*
 * Exercises the capacity reading and the row readers against files in a scratch tree and a fake
 * jiv program, both reached through environment variables. Most tests write a runtime state, call
 * capacity with the fixed time kNow and compare single members or the compact text of an entry.
 * The row tests pin the clock instead, because ages and UTC hours come from the clock and not from
 * a parameter. Fault cases share one tree, so each round first clears or overwrites what the last
 * one left.
 */
#include "routing/route_slot/route_capacity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"

namespace jiv::route_slot {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Passed as now throughout, and the times in the test data are set relative to it, so verdicts do
// not depend on when the tests run.
constexpr double kNow = 1'800'000'000;

// Points the state root, the runtime state file and the jiv program at the scratch tree. root and
// state are declared before env because members are initialised in that order and env reads both.
// The providers directory is made up front for the tests that write proof files.
struct CapacityTree {
  fs::path root = t::tree() / "st";
  fs::path state = t::tree() / "runtime.json";
  t::EnvScope env{{{"JIV_STATE_DIR", root.string()},
                   {"JIV_RUNTIME_STATE_PATH", state.string()},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};
  CapacityTree() { fs::create_directories(root / "providers"); }
};

// Wraps the rows in an object, since capacity looks for them under "rows".
Json inventory(const char* rows) { return Json{{"rows", Json::parse(rows)}}; }

// Account a has used 100 percent of its one window, which resets 3600 seconds after kNow.
std::string full_state() {
  return R"j({"usage":{"a":{"probed_at":1800000000,"partial":false,"windows":[{"label":"5h","used_pct":100,"resets_at":1800003600}]}}})j";
}

TEST(RouteCapacity, ReadsTheRuntimeState) {
  CapacityTree tree;
  const Json inv = inventory(R"j([{"harness":"claude","account":"a"}])j");
  t::write_file(tree.state, full_state());
  // No proof file exists, so evidence stays empty and the harness takes its best, here only,
  // account's verdict. The times print with ".0" because they pass through double.
  Json r = capacity(inv, t::tree(), std::nullopt, kNow);
  EXPECT_EQ(json_text::compact_dumps(r["claude"]),
            R"j({"state":"exhausted","window":"window","accounts":{"a":"exhausted"},"sources":{"a":"window"},"observed_at":{"a":1800000000.0},"evidence":{},"resets":{"a":1800003600.0}})j");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "gemini", "opencode"}));
  // A harness without accounts has nothing to weigh and keeps the initial "unknown" and "absent".
  EXPECT_EQ(r["codex"]["state"], "unknown");
  EXPECT_EQ(r["codex"]["window"], "absent");
  EXPECT_EQ(json_text::compact_dumps(capacity_summary(r)),
            R"j({"claude":"exhausted","codex":"unknown","gemini":"unknown","opencode":"unknown"})j");
}

TEST(RouteCapacity, SummaryAndHarnessAccounts) {
  // An entry without a state and an entry that is not even an object both read "unknown".
  EXPECT_EQ(json_text::compact_dumps(capacity_summary(Json::parse(R"j({"a":{"state":"ok"},"b":{},"c":3})j"))),
            R"j({"a":"ok","b":"unknown","c":"unknown"})j");
  EXPECT_EQ(capacity_summary(Json::array()), Json::object());
  // The records cover an id that needs trimming, a harness that wins over cli, an id the rows
  // already hold, and a harness that is no text and so matches nothing.
  t::write_file(t::tree() / "proj/config.toml", R"t([[accounts.records]]
cli = "codex"
id = " c1 "
[[accounts.records]]
harness = "claude"
cli = "codex"
id = "both"
[[accounts.records]]
harness = "claude"
id = "work"
[[accounts.records]]
harness = 5
id = "never"
)t");
  t::EnvScope env({{"JIV_CONFIG", (t::tree() / "proj/config.toml").string()}});
  const Json rows = Json::parse(R"j([{"harness":"claude","account":" work "},{"harness":"claude","account":"work"},
      {"harness":"claude","account":""},{"harness":"claude","account":7},{"harness":"claude","account":"solo"}])j");
  // The two spellings of "work" fold into one, the blank and numeric accounts drop out, and "both"
  // comes last because records follow rows.
  EXPECT_EQ(harness_accounts("claude", rows, t::tree() / "proj"), (std::vector<std::string>{"work", "solo", "both"}));
  EXPECT_EQ(harness_accounts("codex", rows, t::tree() / "proj"), (std::vector<std::string>{"c1"}));
  // No row or record has an empty harness, so nothing matches.
  EXPECT_EQ(harness_accounts("", rows, t::tree() / "proj"), (std::vector<std::string>{}));
}

// Whatever is wrong with the state file, the payload is null and the accounts read as having no
// evidence, without an exception.
TEST(RouteCapacity, AStateThatCannotBeReadIsNoState) {
  CapacityTree tree;
  const Json inv = inventory(R"j([{"harness":"claude","account":"a"},{"harness":"pi","account":"p"}])j");
  // The last fault puts 17 MiB of blanks before valid JSON, so only the size can be the reason for
  // refusing it.
  const std::vector<std::function<void()>> faults = {
      [] {},                                                   // missing
      [&] { fs::create_directories(tree.state); },             // a directory
      [&] { t::write_file(tree.state, "{not json"); },         // not JSON
      [&] { t::write_file(tree.state, std::string(17u << 20, ' ') + full_state()); },  // over the cap
  };
  for (size_t i = 0; i < faults.size(); ++i) {
    std::error_code ec;
    // remove_all is needed because one of the faults leaves a directory at this path.
    fs::remove_all(tree.state, ec);
    faults[i]();
    EXPECT_TRUE(runtime_state_payload(t::tree()).is_null()) << i;
    Json r = capacity(inv, t::tree(), std::nullopt, kNow);
    EXPECT_EQ(r["claude"]["state"], "unknown") << i;
    EXPECT_EQ(r["claude"]["sources"]["a"], "absent") << i;
    // A harness outside the four fixed ones still gets its own entry, since a row names it.
    EXPECT_EQ(r["pi"]["accounts"]["p"], "unknown") << i;
    // Taking a reading must not create a state directory under the root.
    EXPECT_FALSE(fs::exists(tree.root / "state")) << i;
  }
}

// Each account's usage and health entries are read where they lie: an entry the
// state's readers would drop reads as no evidence, a well-formed one as itself.
TEST(RouteCapacity, EntriesOfOneAccountTable) {
  CapacityTree tree;
  const Json inv = inventory(R"j([{"harness":"claude","account":"a"}])j");
  struct Case {
    const char* usage;   // the entry of account a, or nullptr for none
    const char* health;  // the entry of account a, or nullptr for none
    const char* verdict;
    const char* source;
  };
  // Probed 100 seconds before kNow with half the window used, which is recent enough to read "ok".
  const char* fresh = R"j({"probed_at":1799999900,"windows":[{"label":"5h","used_pct":50}]})j";
  // The last two cases differ only in last_error_at. The probe was at 1799999900: an error at
  // 1799999990 came after it and the lock decides, while one at 1799999000 came before it and the
  // window decides. Use of 150 percent still reads "exhausted", and a probe 100,000,000 seconds
  // old is "stale".
  const Case cases[] = {
      {nullptr, nullptr, "unknown", "absent"},
      {"3", nullptr, "unknown", "absent"},
      {R"j({"windows":[{"label":"5h","used_pct":50}]})j", nullptr, "unknown", "absent"},
      {R"j({"probed_at":1799999900,"windows":[{"label":"5h","used_pct":"x"}]})j", nullptr, "unknown", "absent"},
      {R"j({"probed_at":1799999900,"windows":[{"used_pct":50}]})j", nullptr, "unknown", "absent"},
      {fresh, nullptr, "ok", "window"},
      {R"j({"probed_at":1799999900,"windows":[{"label":"5h","used_pct":150}]})j", nullptr, "exhausted", "window"},
      {R"j({"probed_at":1700000000,"windows":[{"label":"5h","used_pct":50}]})j", nullptr, "unknown", "stale"},
      {R"j({"probed_at":1799999900,"windows":[]})j", nullptr, "unknown", "empty"},
      {nullptr, R"j({"rate_limited_until":1800000100})j", "exhausted", "lock"},
      {nullptr, R"j({"rate_limited_until":"soon"})j", "unknown", "absent"},
      {nullptr, R"j("x")j", "unknown", "absent"},
      {nullptr, "{}", "unknown", "absent"},
      {fresh, R"j({"rate_limited_until":1800000100,"last_error_at":1799999990})j", "exhausted", "lock"},
      {fresh, R"j({"rate_limited_until":1800000100,"last_error_at":1799999000})j", "ok", "window"},
  };
  for (const auto& c : cases) {
    // The text is pieced together so that a's entry can be left out or be of any type. The account
    // "other" is present in both tables, with a lock that still runs, so the case fails if another
    // account's entry is taken for a's.
    std::string state = R"j({"usage":{"other":{"probed_at":1799999900,"windows":[]})j";
    if (c.usage) state += std::string(R"j(,"a":)j") + c.usage;
    state += R"j(},"provider_health":{"other":{"rate_limited_until":1800000100})j";
    if (c.health) state += std::string(R"j(,"a":)j") + c.health;
    state += "}}";
    t::write_file(tree.state, state);
    const Json r = capacity(inv, t::tree(), std::nullopt, kNow);
    const std::string label = std::string(c.usage ? c.usage : "-") + " / " + (c.health ? c.health : "-");
    EXPECT_EQ(r["claude"]["accounts"]["a"], c.verdict) << label;
    EXPECT_EQ(r["claude"]["sources"]["a"], c.source) << label;
  }
}

// At 10 and 95 percent used, a reads "ok" and b "low", so the harness state shows which account
// was chosen.
TEST(RouteCapacity, IdentityProof) {
  CapacityTree tree;
  t::write_file(tree.state,
                R"j({"usage":{"a":{"probed_at":1800000000,"windows":[{"label":"5h","used_pct":10}]},
                              "b":{"probed_at":1800000000,"windows":[{"label":"5h","used_pct":95}]}}})j");
  const Json inv = inventory(R"j([{"harness":"claude","account":"a"},{"harness":"claude","account":"b"},
                                  {"harness":"../x","account":"a"}])j");
  const fs::path active = tree.root / "providers/.active-claude";
  struct Case {
    const char* active;  // nullptr: no proof file
    bool tainted;
    const char* state;
    const char* window;
    const char* evidence;
  };
  // Without a proof the better account a decides. A proof for b, trimmed of its line feeds, brings
  // the state down to "low". An id that matches neither account gives "unknown", and a tainted
  // proof counts as none.
  const Case cases[] = {
      {nullptr, false, "ok", "window", "{}"},
      {"\nb\n", false, "low", "identity:b", R"j({"a":"mismatch","b":"proven"})j"},
      {"zz", false, "unknown", "identity-unproven", R"j({"a":"mismatch","b":"mismatch"})j"},
      {"b", true, "ok", "window", "{}"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Both files are removed first, since a marker or proof left from the previous case would
    // change this one.
    fs::remove(active, ec);
    fs::remove(fs::path(active.string() + ".tainted"), ec);
    if (c.active) t::write_file(active, c.active);
    if (c.tainted) t::write_file(fs::path(active.string() + ".tainted"), "");
    Json r = capacity(inv, t::tree(), std::nullopt, kNow);
    EXPECT_EQ(r["claude"]["state"], c.state) << (c.active ? c.active : "-");
    EXPECT_EQ(r["claude"]["window"], c.window);
    EXPECT_EQ(json_text::compact_dumps(r["claude"]["evidence"]), c.evidence);
  }
  // A harness that is no plain word names no proof file, even one that exists
  // where the path would lead.
  t::write_file(tree.root / "x", "a");
  t::write_file(tree.root / "providers/.active-", "a");
  Json r = capacity(inv, t::tree(), std::nullopt, kNow);
  // Both files hold "a", the very account of this harness, so reading either one would show up
  // here as "proven".
  EXPECT_EQ(json_text::compact_dumps(r["../x"]["evidence"]), "{}");
}

// The state file has a as exhausted, so "ok" can only come from the refresh, which puts it at 20
// percent.
TEST(RouteCapacity, RefreshAnswersOutrankTheState) {
  CapacityTree tree;
  t::write_file(tree.state, full_state());
  const Json inv = inventory(R"j([{"harness":"claude","account":"a"},{"harness":"claude","account":"b"}])j");
  const Json refresh = Json::parse(
      R"j({"a":{"probed_at":1800000000,"partial":false,"windows":[{"label":"5h","used_pct":20,"resets_at":1800003600}]},"b":{}})j");
  Json r = capacity(inv, t::tree(), refresh, kNow);
  EXPECT_EQ(r["claude"]["accounts"]["a"], "ok");
  // The empty object has no windows and no reason, so b is "unknown" with the default reason, and
  // its observed time is null.
  EXPECT_EQ(r["claude"]["accounts"]["b"], "unknown");
  EXPECT_EQ(r["claude"]["sources"]["b"], "refresh:unknown");
  EXPECT_TRUE(r["claude"]["observed_at"]["b"].is_null());
}

// Waits up to about five seconds, 500 rounds of 10 milliseconds, for a process group to disappear.
bool group_gone(pid_t group) {
  // The killed group is reaped by whoever inherits it; give that a few rounds.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Signal 0 delivers nothing and only checks for existence, and the negative id addresses the
    // whole group. Only ESRCH means that no member is left, so other errors keep the loop going.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RouteCapacity, UsageRefreshThroughTheJivProgram) {
  CapacityTree tree;
  t::write_file(t::tree() / "fake/answers/usage-refresh",
                R"j({"a":{"probed_at":1800000000,"partial":false,"windows":[{"label":"5h","used_pct":100,"resets_at":1800003600}]}})j");
  auto r = refresh_usage_readings(t::tree(), 30, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("a"));
  // The fake program logs its arguments, which pins the exact command line that is run.
  const std::string calls = t::read_file(t::tree() / "fake/calls.jsonl");
  EXPECT_NE(calls.find(R"j(["config","accounts","usage","--refresh","--json"])j"), std::string::npos) << calls;

  struct Knob {
    const char* name;
    const char* value;
  };
  // One knob makes the program exit with status 3, the other makes it print something unusable;
  // either must give nothing.
  const std::vector<Knob> faults = {{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_GARBAGE", "1"}};
  for (const auto& k : faults) {
    t::write_file(t::tree() / "fake/knobs" / k.name, k.value);
    EXPECT_FALSE(refresh_usage_readings(t::tree(), 30, 0)) << k.name;
    // The knob is a file, so it has to go before the next fault can be tested by itself.
    fs::remove(t::tree() / "fake/knobs" / k.name);
  }
  // Empty output does not parse, whereas "[1]" below is valid JSON but no object; both are
  // refused.
  t::write_file(t::tree() / "fake/answers/usage-refresh", "");
  EXPECT_FALSE(refresh_usage_readings(t::tree(), 30, 0));
  t::write_file(t::tree() / "fake/answers/usage-refresh", "[1]");
  EXPECT_FALSE(refresh_usage_readings(t::tree(), 30, 0));
}

// A run that is cut off gives nothing, and the processes it started must be gone as well.
TEST(RouteCapacity, ARefreshPastItsTimeOutLeavesNothingBehind) {
  CapacityTree tree;
  t::write_file(tree.state, full_state());
  t::write_file(t::tree() / "fake/answers/usage-refresh", R"j({"a":{"probed_at":1800000000,"windows":[]}})j");
  t::write_file(t::tree() / "fake/knobs/FAKE_JIV_GRANDCHILD_MS", "30000");
  t::write_file(t::tree() / "fake/knobs/FAKE_JIV_DELAY_MS", "30000");
  // The limit of one second is far below the 30 seconds set for the program and its child, so the
  // time-out is what ends the run.
  auto r = refresh_usage_readings(t::tree(), 1, 0);
  EXPECT_FALSE(r);
  std::istringstream lines(t::read_file(t::tree() / "fake/calls.jsonl"));
  std::string line;
  int calls = 0;
  while (std::getline(lines, line)) {
    const Json call = Json::parse(line);
    ASSERT_TRUE(call.contains("pid")) << line;
    // The logged pid is probed as a group id, so a child that lives on in that group is noticed
    // too.
    EXPECT_TRUE(group_gone(call["pid"].get<pid_t>())) << line;
    ++calls;
  }
  // Exactly one line in the log shows that the timed-out run is not tried again.
  EXPECT_EQ(calls, 1);
  // The readings fall back to the runtime state, as with no refresh.
  Json c = capacity(inventory(R"j([{"harness":"claude","account":"a"}])j"), t::tree(), r, kNow);
  EXPECT_EQ(c["claude"]["state"], "exhausted");
  // A time-out too large to add to the clock is clamped, not overflowed.
  fs::remove(t::tree() / "fake/knobs/FAKE_JIV_GRANDCHILD_MS");
  // With the delays still in place this last call would sit through them, as its time-out is
  // clamped to 366 days.
  fs::remove(t::tree() / "fake/knobs/FAKE_JIV_DELAY_MS");
  EXPECT_TRUE(refresh_usage_readings(t::tree(), UINT64_MAX, 999'999'999));
}

TEST(RouteCapacity, VendorMaps) {
  // vendor_caps alone keeps the request as the source. vendor_counts is no object and becomes an
  // empty map, as do the errors, which are missing.
  const Json caps_only = Json::parse(R"j({"vendor_caps":{"zai":5},"vendor_counts":3})j");
  auto [counts, errors, caps] = vendor_maps(caps_only, t::tree());
  EXPECT_EQ(counts, Json::object());
  EXPECT_EQ(errors, Json::object());
  EXPECT_EQ(caps, Json::parse(R"j({"zai":5})j"));
  // Without any of the three keys the readings are taken fresh: the default cap.
  t::write_file(t::tree() / "c.toml", "");
  t::EnvScope e({{"JIV_CONFIG", (t::tree() / "c.toml").string()}});
  auto [c2, e2, caps2] = vendor_maps(Json::object(), t::tree());
  EXPECT_EQ(caps2, Json::parse(R"j({"zai":5})j"));
  // The one vendor has either a count or a count error, so the sum is checked and not which map
  // holds it.
  EXPECT_EQ(c2.size() + e2.size(), 1u);
}

TEST(RowCapacity, AgesAndStates) {
  using time_text::testing::FixedClock;
  // row_capacity takes no time parameter, so the clock itself is held at kNow to make the ages
  // exact.
  FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(static_cast<int64_t>(kNow))));
  const Json entry = Json::parse(R"j({"state":" Low ","window":"w","accounts":{"a":" OK ","n":"x","s":"ok","d":"ok","h":"ok"},
      "sources":{"a":"window"},"observed_at":{"a":null,"s":1799999940.1,"h":1799996400,"d":1799913601}})j");
  struct Case {
    const char* row;
    const Json* entry;
    const char* state;
    const char* window;
    const char* age;
  };
  const Json blocked = Json(" Blocked ");
  // The ages are 59.9, 3600 and 86399 seconds, each cut down to whole units. Only a has a source
  // of its own, so the other accounts show the harness window "w". The unlisted "zz" has no age,
  // unlike a, whose null time reads "never".
  const Case cases[] = {
      {R"j({"account":"a"})j", &entry, "ok", "window", "never"},
      {R"j({"account":"s"})j", &entry, "ok", "w", "59s"},
      {R"j({"account":"h"})j", &entry, "ok", "w", "1h"},
      {R"j({"account":"d"})j", &entry, "ok", "w", "23h"},
      {R"j({"account":"zz"})j", &entry, "unknown", "w", ""},
      {R"j({})j", &entry, "low", "w", ""},
      {R"j({})j", &blocked, "blocked", "", ""},
      {R"j({"account":"a"})j", nullptr, "unknown", "", ""},
  };
  for (const auto& c : cases) {
    const RowCapacity rc = row_capacity(Json::parse(c.row), c.entry);
    EXPECT_EQ(rc.state, c.state) << c.row;
    EXPECT_EQ(rc.window, c.window) << c.row;
    EXPECT_EQ(rc.age, c.age) << c.row;
  }
}

TEST(RowCapacity, OutdatedLanesWithinTheirHours) {
  using time_text::testing::FixedClock;
  // The rows name no account, so each lane is judged by the state and window of its harness.
  const Json reading = Json::parse(R"j({"claude":{"state":"unknown","window":"stale"},"codex":{"state":"ok","window":"window"}})j");
  const Json rows = Json::parse(R"j({"night":{"harness":"claude","utc_hours":"22-6"},"day":{"harness":"claude","utc_hours":"9-17"},
      "fine":{"harness":"codex"},"any":{"harness":" claude "}})j");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"L0", "night"}, {"L1", "day"}, {"L2", "fine"}, {"L3", "any"}, {"L4", "missing"}};
  struct Case {
    int hour;
    size_t count;
  };
  // "any" counts at every hour because it has no hours and its harness is trimmed. "night" adds
  // one at 23 and 5, "day" at 9 and 12. At 17 the day has just ended and at 8 neither span is
  // open, which leaves 1. "fine" reads "ok" and "missing" has no row.
  const Case cases[] = {{23, 2}, {5, 2}, {12, 2}, {9, 2}, {17, 1}, {8, 1}};
  for (const auto& c : cases) {
    // A whole number of days is added, so the hour of the day is exactly the case's hour.
    FixedClock clock(time_text::Clock::time_point(std::chrono::hours(24 * 20000 + c.hour)));
    EXPECT_EQ(outdated_lane_count(pairs, rows, reading), c.count) << c.hour;
  }
}

}  // namespace
}  // namespace jiv::route_slot
