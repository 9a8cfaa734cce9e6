/*
 * Drives the watcher's health report from journal text and measured inputs to the final verdict.
 * Most cases build envelopes with the line helpers, fold them with fold_marks and compare the
 * resulting marks, or hand the marks to verdict together with hand-made inputs and census flags.
 * The tests of the gathering side use files under the test tree and scoped environment variables
 * instead, so plist, configuration and launchctl answers are under the test's control. Times in
 * the verdict and census cases are offsets from one fixed instant, which keeps the ages in the
 * expected messages exact. Table-driven cases mostly carry a name that is printed when an
 * expectation fails.
 */
#include "pr_watch/status/status.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::pr_watch::status {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

// The fixed "now" in Unix seconds, 2027-01-15T08:00:00Z. An event stamped kNow - 30 therefore
// reads as exactly "30s ago", however long the test takes to run.
constexpr double kNow = 1'800'000'000;

// Renders Unix seconds as an RFC 3339 text. The cast drops a fraction, so offsets from kNow should
// be whole seconds if an exact age is expected back.
std::string stamp(double unix) {
  return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(unix))));
}

// Builds one journal envelope. A missing ts leaves the key out rather than writing null, and
// dump() without an indent stays on one line, as the line-by-line fold needs.
std::string line(const std::string& type, const std::optional<std::string>& ts, const Json& data) {
  Json env = {{"type", type}};
  if (ts) env["ts"] = *ts;
  env["data"] = data;
  return env.dump() + "\n";
}

// A null outcome leaves the key out of the data, which gives an end that is neither "error" nor
// "timeout" and so stops a broken streak.
std::string end_line(const char* outcome, double at = kNow) {
  Json d = Json::object();
  if (outcome) d["outcome"] = outcome;
  return line("pr_watch_tick_end", stamp(at), d);
}

TEST(PrWatchMarks, the_fold_keeps_the_newest_marks_and_sixteen_ends) {
  std::string text;
  // One end more than the fold keeps, so the count of 16 below shows that the list is capped and
  // that the streak can't count past the cap.
  for (int i = 0; i < 17; ++i) text += end_line("error");
  text += line("pr_watch_tick", "2027-01-01T00:00:00Z", Json::object());
  // This tick is newer than the one before it but has no ts. It must clear last_tick instead of
  // leaving the older stamp in place, and its merge scan is still kept, with an empty ts.
  text += line("pr_watch_tick", std::nullopt, Json{{"merge_scan", {{"scanned", {1, 2}}}}});
  text += line("pr_watch_tick_attempt", "2027-01-01T00:00:05Z", Json::object());
  // Three lines the fold has to pass over without losing the later events: text that is not JSON,
  // an envelope that is not an object, and a type that is not a string.
  text += "not json\n[1]\n{\"type\":5}\n";
  text += line("control_plane_tick", "t1", Json{{"arm", "a"}, {"detail", std::string(300, 'x')}});
  // A detail that is not a string is kept as its compact JSON text, here {"k":1}.
  text += line("control_plane_tick", "t2", Json{{"arm", "b"}, {"detail", {{"k", 1}}}, {"skip_reason", "starved"}});
  // A second row for arm "a" replaces the first one but keeps its place, so the order stays a, b.
  // Its null detail reads as empty text rather than as the word null.
  text += line("control_plane_tick", "t3", Json{{"arm", "a"}, {"detail", nullptr}});
  // Without an arm name there is nothing to file the row under, so the number of arms stays at
  // two.
  text += line("control_plane_tick", "t4", Json{{"detail", "no arm"}});
  Marks m = fold_marks(text);
  EXPECT_EQ(m.ends.size(), 16u);
  EXPECT_EQ(broken_streak(m.ends), 16u);
  EXPECT_FALSE(m.last_tick);  // the newest tick carried no ts
  ASSERT_TRUE(m.merge_scan);
  EXPECT_EQ(m.merge_scan->ts, "");
  EXPECT_EQ(m.merge_scan->scanned.dump(), "[1,2]");
  EXPECT_FALSE(m.merge_scan->completed);
  EXPECT_EQ(m.last_attempt, "2027-01-01T00:00:05Z");
  ASSERT_EQ(m.arms.size(), 2u);
  EXPECT_EQ(m.arms[0].first, "a");
  EXPECT_EQ(m.arms[0].second.ts, "t3");
  EXPECT_EQ(m.arms[0].second.detail, "");
  EXPECT_EQ(m.arms[1].second.detail, "{\"k\":1}");
  // The long detail is folded by itself here, because in the journal above the later row of the
  // same arm has already replaced it. 300 characters are cut to 200.
  EXPECT_EQ(fold_marks(line("control_plane_tick", "t", Json{{"arm", "a"}, {"detail", std::string(300, 'x')}}))
                .arms[0]
                .second.detail,
            std::string(200, 'x'));
}

// The streak counts from the newest end backwards and stops at the first end that isn't broken:
// timeout, error, ok, error gives 1, since the ok shields the two older ones. A missing outcome
// stops it just as ok does.
TEST(PrWatchMarks, broken_streaks_and_end_bits) {
  struct Case {
    std::vector<const char*> outcomes;
    std::uint64_t streak;
  } cases[] = {
      {{"timeout", "error", "ok", "error"}, 1},
      {{"ok", "error", "timeout"}, 2},
      {{"error", "ok"}, 0},
      {{"error", nullptr, "timeout"}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto* o : c.outcomes) text += end_line(o);
    EXPECT_EQ(broken_streak(fold_marks(text).ends), c.streak);
  }
  // The integer duration 3 is shown as "3.0s", zero sweep failures are left out, and the
  // non-string 5 in the saturated list is rendered as text.
  Json d = {{"duration_s", 3}, {"sweep_failures", 0}, {"outcome", "ok"}, {"phase", "merge"}, {"saturated", {"a", 5}}};
  EXPECT_EQ(tick_end_bits(EndRec::from_value("t", d)), (std::vector<std::string>{"3.0s", "saturated: a, 5"}));
  // Only the outcome and the failure count change. The phase was already in the data, so its
  // appearance now shows that it is reported for a broken end and held back for an ok one.
  d["outcome"] = "timeout";
  d["sweep_failures"] = 1;
  EXPECT_EQ(tick_end_bits(EndRec::from_value("t", d)),
            (std::vector<std::string>{"3.0s", "1 sweep failures", "saturated: a, 5", "phase: merge"}));
  // The float 1.0 is not accepted as a failure count and an empty saturated list says nothing, so
  // no description is left.
  EXPECT_TRUE(tick_end_bits(EndRec::from_value("t", Json{{"saturated", Json::array()}, {"sweep_failures", 1.0}})).empty());
}

// A tick counts as completed only if its swept list agrees with swept_count. The list comes either
// from the tick itself or from earlier chunk events that share its receipt id.
TEST(PrWatchMarks, a_completed_tick_needs_a_whole_consistent_swept_list) {
  const std::string ts = "2027-01-01T00:00:00Z";
  // Builds a chunk event from action and key pairs. A null index leaves chunk_index out.
  auto chunk = [](const char* receipt, Json index, std::vector<std::pair<const char*, const char*>> items) {
    Json d = {{"receipt_id", receipt}, {"items", Json::array()}};
    if (!index.is_null()) d["chunk_index"] = index;
    for (auto& [action, key] : items) d["items"].push_back({{"action", action}, {"key", key}});
    return line("pr_watch_sweep_chunk", "c", d);
  };
  // The swept object is empty here, so the two pull requests have to come from chunks with receipt
  // "r1", and exactly two such chunks must be there.
  const Json receipt_tick = {{"swept_count", 2}, {"swept", Json::object()}, {"receipt_id", "r1"}, {"receipt_chunks", 2}};
  // An empty swept means the tick must be refused. Among the listed forms, [7, 7] with a count of
  // 2 fails because the number repeats. Among the chunk forms, an item whose action is "skipped"
  // is ignored even with a malformed key, while a malformed key on a "swept" item spoils the whole
  // tick. The key a#b#12 is split at its last hash, giving repository a#b and number 12.
  struct Case {
    std::string name, before;
    Json data;
    std::optional<std::string> ts;
    std::optional<std::int64_t> swept;
  } cases[] = {
      {"listed", "", Json{{"swept_count", 2}, {"swept", {{"o/r", {5, 9}}}}}, ts, 2},
      {"a repeat", "", Json{{"swept_count", 2}, {"swept", {{"o/r", {7, 7}}}}}, ts, std::nullopt},
      {"a number below 1", "", Json{{"swept_count", 1}, {"swept", {{"o/r", {0}}}}}, ts, std::nullopt},
      {"a float", "", Json{{"swept_count", 1}, {"swept", {{"o/r", {1.0}}}}}, ts, std::nullopt},
      {"no ts", "", Json{{"swept_count", 1}, {"swept", {{"o/r", {1}}}}}, std::nullopt, std::nullopt},
      {"count 0", "", Json{{"swept_count", 0}, {"swept", Json::object()}}, ts, std::nullopt},
      {"receipt chunks", chunk("r1", 1, {{"swept", "o/r#5"}, {"skipped", "bad"}}) + chunk("r1", 0, {{"swept", "o/r#9"}}),
       receipt_tick, ts, 2},
      {"a bad key", chunk("r1", 1, {{"swept", "o/r#5"}}) + chunk("r1", 0, {{"swept", "o/r#x"}}), receipt_tick, ts,
       std::nullopt},
      {"an extra chunk",
       chunk("r1", 1, {{"swept", "o/r#5"}}) + chunk("r1", 0, {{"swept", "o/r#9"}}) + chunk("r1", 2, {}), receipt_tick,
       ts, std::nullopt},
      {"a hash in the repository", chunk("r1", 0, {{"swept", "a#b#12"}}) + chunk("r1", 1, {{"swept", "a#b#13"}}),
       receipt_tick, ts, 2},
      {"a chunk after its tick", chunk("r1", 0, {{"swept", "o/r#9"}}), receipt_tick, ts, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = c.before + line("pr_watch_tick", c.ts, c.data);
    // The second chunk comes after the tick in the journal. The tick is judged with the chunks
    // read so far, one of the two it needs, and the late arrival doesn't repair it.
    if (c.name == "a chunk after its tick") text += chunk("r1", 1, {{"swept", "o/r#5"}});
    Marks m = fold_marks(text);
    if (c.swept) {
      ASSERT_TRUE(m.completed_tick) << c.name;
      EXPECT_EQ(m.completed_tick->swept, *c.swept) << c.name;
      EXPECT_EQ(m.completed_tick->ts, ts);
    } else {
      EXPECT_FALSE(m.completed_tick) << c.name;
    }
  }
  // Chunk order: the string, the absent one, then 1, then 2.
  std::vector<Json> chunks = {Json{{"chunk_index", 2}, {"n", 0}}, Json{{"chunk_index", "x"}, {"n", 1}},
                              Json{{"chunk_index", 1}, {"n", 2}}, Json{{"n", 3}},
                              Json{{"chunk_index", 18446744073709551615u}, {"n", 4}}};
  // The sort has to be stable because three chunks share the key 0: the string index, the absent
  // one, and 18446744073709551615, which doesn't fit a signed 64-bit integer. They keep their
  // input order 1, 3, 4, ahead of the chunks with index 1 and 2.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Json& a, const Json& b) { return chunk_order_key(a) < chunk_order_key(b); });
  std::vector<int> order;
  for (auto& c : chunks) order.push_back(c["n"]);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2, 0}));
}

TEST(PrWatchConfig, as_bool_reads_booleans_the_two_integers_and_the_flag_words) {
  using agents_config::ConfigValue;
  // The integer 2 appears with both fallbacks to show that the fallback decides, not the number.
  // Flag words match in either case but are not trimmed, so "Yes" is true while " yes" falls back.
  struct Case {
    std::optional<ConfigValue> v;
    bool fallback, want;
  } cases[] = {
      {ConfigValue(true), false, true},  {ConfigValue(std::int64_t{1}), false, true},
      {ConfigValue(std::int64_t{0}), true, false}, {ConfigValue(std::int64_t{2}), false, false},
      {ConfigValue(std::int64_t{2}), true, true},  {ConfigValue(std::string("Yes")), false, true},
      {ConfigValue(std::string(" yes")), false, false}, {ConfigValue(std::string("OFF")), true, false},
      {ConfigValue(std::string("T")), false, true}, {ConfigValue(1.0), false, false},
      {std::nullopt, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(as_bool(c.v, c.fallback), c.want);
}

// The baseline each verdict case starts from: enabled, installed and loaded, with the plist
// written 100 seconds ago. The interval keeps its default of 600, so the window is 1200 seconds
// and the watcher still counts as recently installed until a case moves installed_at back.
Inputs live_inputs() {
  Inputs in;
  in.enabled = true;
  in.installed = true;
  in.loaded = true;
  in.installed_at = kNow - 100;
  in.now = kNow;
  return in;
}

// Each case departs from the baseline just enough to reach one rule, and checks the whole message
// as well as the word. In the bounced wedge, the three timeouts are older than the plist, so they
// don't count as a post-install failure, yet the streak of 3 still reaches the threshold and turns
// a pending verdict into a wedged one.
TEST(PrWatchVerdict, the_first_rule_that_applies_decides) {
  const std::string tick30 = line("pr_watch_tick", stamp(kNow - 30), Json::object());
  // The bits of this end read "40.0s, phase: merge", which is the text in parentheses in the
  // expected details.
  Json timeout_end = {{"outcome", "timeout"}, {"phase", "merge"}, {"duration_s", 40.0}};
  struct Case {
    std::string name;
    std::function<void(Inputs&)> set;
    std::string journal;
    CensusFlags census;
    std::string verdict, detail;
    std::optional<std::string> fix;
    bool pending;
  } cases[] = {
      {"disabled", [](Inputs& i) { i.enabled = false; }, "", {}, "disabled", "pr_watch.enabled=false", std::nullopt, false},
      {"no plist", [](Inputs& i) { i.installed = false; }, "", {}, "dead", "enabled but no LaunchAgent plist installed",
       "jiv do pr watch install", false},
      {"not loaded", [](Inputs& i) { i.loaded = false; }, "", {}, "dead", "plist present but agent not loaded",
       "jiv do pr watch install", false},
      {"pending", [](Inputs&) {}, "", {}, "healthy-pending", "installed recently; awaiting first tick", std::nullopt, true},
      {"never ticked", [](Inputs& i) { i.installed_at = kNow - 1300; }, "", {}, "dead",
       "no tick recorded and installed more than 2x interval (1200s) ago", "jiv do pr watch install", false},
      {"bounced wedge", [](Inputs&) {}, end_line("timeout", kNow - 500) + end_line("timeout", kNow - 400) +
                                            end_line("timeout", kNow - 300), {}, "wedged",
       "bounced 100s ago over 3 consecutive broken ticks; no completed tick recorded; no tick has ended since the "
       "bounce, so it is not yet a cure",
       "jiv agents status", true},
      {"healthy", [](Inputs& i) { i.installed_at = kNow - 5000; }, tick30, {}, "healthy", "last tick 30s ago",
       std::nullopt, false},
      {"wedged at threshold 2",
       [](Inputs& i) {
         // An install age of 5000 seconds is beyond the 1200-second window, so the rules for a
         // recent install can't answer first.
         i.installed_at = kNow - 5000;
         // Lowered from the default of 3 so that the two error ends in this journal are enough.
         i.wedged_after_ticks = 2;
       },
       end_line("error", kNow - 3000) + end_line("error", kNow - 2000) + line("pr_watch_tick", stamp(kNow - 30), Json::object()),
       {}, "wedged",
       "last tick 30s ago but each of the last 2 ticks ended broken; the watermark is fresh, so the watcher is up and "
       "delivering nothing",
       "jiv do pr watch refresh", false},
      {"a fresh timeout end", [](Inputs& i) { i.installed_at = kNow - 5000; },
       line("pr_watch_tick_end", stamp(kNow - 60), timeout_end) + tick30, {}, "healthy", "last tick 30s ago",
       std::nullopt, false},
      {"an old tick after a timeout end", [](Inputs& i) { i.installed_at = kNow - 5000; },
       line("pr_watch_tick_end", stamp(kNow - 60), timeout_end) +
           line("pr_watch_tick", stamp(kNow - 1500), Json::object()),
       {}, "dead",
       "last tick 1500s ago (> 2x interval 1200s); post-install tick ended timeout (40.0s, phase: merge) without "
       "completing",
       "jiv agents status", false},
      {"a failing end before the plist", [](Inputs& i) { i.installed_at = kNow - 50; },
       line("pr_watch_tick_end", stamp(kNow - 60), timeout_end), {}, "healthy-pending",
       "installed recently; awaiting first tick", std::nullopt, true},
      {"a failed end after install without a tick", [](Inputs&) {}, line("pr_watch_tick_end", stamp(kNow - 60), timeout_end),
       {}, "dead", "installed 100s ago; post-install tick ended timeout (40.0s, phase: merge) without completing",
       "jiv agents status", false},
      {"a starved arm", [](Inputs& i) { i.installed_at = kNow - 5000; },
       tick30 + line("control_plane_tick", stamp(kNow - 10),
                     Json{{"arm", "pr_watch_merge"}, {"skip_reason", "starved"}, {"detail", "queue full"}}) +
           line("control_plane_tick", stamp(kNow - 1300),
                Json{{"arm", "other"}, {"skip_reason", "timeout"}, {"detail", "old"}}),
       {}, "unhealthy", "pr_watch_merge cut: queue full", "jiv agents status", false},
      {"a failing census arm", [](Inputs& i) { i.installed_at = kNow - 5000; }, tick30, {false, true}, "wedged",
       "last tick 30s ago but each of the last 0 ticks ended broken; the watermark is fresh, so the watcher is up and "
       "delivering nothing",
       "jiv do pr watch refresh", false},
      {"a stale census arm", [](Inputs& i) { i.installed_at = kNow - 5000; }, tick30, {true, false}, "dead",
       "last tick 30s ago (> 2x interval 1200s)", "jiv do pr watch install", false},
      {"a future tick", [](Inputs& i) { i.installed_at = kNow - 5000; },
       line("pr_watch_tick", stamp(kNow + 90), Json::object()), {}, "healthy", "last tick -90s ago", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Inputs are rebuilt for every case, so one case's changes can't leak into the next.
    Inputs in = live_inputs();
    c.set(in);
    Verdict v = verdict(in, fold_marks(c.journal), c.census);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.detail, c.detail) << c.name;
    EXPECT_EQ(v.fix, c.fix) << c.name;
    EXPECT_EQ(v.bounce_pending, c.pending) << c.name;
    // Only the disabled verdict reports the watcher as not enabled; the dead and wedged ones still
    // carry enabled as true.
    EXPECT_EQ(v.enabled, c.verdict != "disabled") << c.name;
  }
}

// Sets access and modification time to the same whole second, so the installed_at measured from
// the file can be compared exactly.
void set_mtime(const fs::path& p, double unix) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(unix);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(PrWatchInputs, configuration_plist_and_launchd_are_measured) {
  fs::path cwd = tree() / "repo";
  fs::path agents = tree() / "LaunchAgents";
  // A threshold of 0 is not positive, so gather is expected to return the default of 3 for it
  // below.
  write_file(cwd / ".jiv" / "config.toml",
             "[pr_watch]\nenabled = \"Yes\"\ninterval_seconds = 600.0\nwedged_after_ticks = 0\n");
  testing::EnvScope env({{"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", agents.string()}, {"JIV_TEST_PR_WATCH_LOADED", "1"}});
  Inputs in = gather(cwd);
  EXPECT_TRUE(in.enabled);
  EXPECT_EQ(in.interval_seconds, 600);
  EXPECT_EQ(in.wedged_after_ticks, 3);
  EXPECT_TRUE(in.loaded);
  // Nothing has written the plist yet. The loaded flag is already true, which shows that the two
  // facts are measured independently.
  EXPECT_FALSE(in.installed);
  EXPECT_EQ(in.launch_agents_dir, agents);
  EXPECT_EQ(in.events_path, tree() / "home/.jiv/events.jsonl");

  write_file(agents / "local.jiv.pr-watcher.plist", "<plist/>");
  set_mtime(agents / "local.jiv.pr-watcher.plist", 1'700'000'000);
  // The leading blank keeps " yes" from matching a flag word, so enabled falls back to false. An
  // interval of 0 is replaced by 600.
  write_file(cwd / ".jiv" / "config.toml", "[pr_watch]\nenabled = \" yes\"\ninterval_seconds = 0\n");
  in = gather(cwd);
  EXPECT_FALSE(in.enabled);
  EXPECT_TRUE(in.installed);
  EXPECT_DOUBLE_EQ(in.installed_at, 1'700'000'000);
  EXPECT_EQ(in.interval_seconds, 600);
  // The integer 2 is no flag, so enabled falls back to false again, while 900 is a valid interval
  // and is taken as it stands.
  write_file(cwd / ".jiv" / "config.toml", "[pr_watch]\nenabled = 2\ninterval_seconds = 900\n");
  in = gather(cwd);
  EXPECT_FALSE(in.enabled);
  EXPECT_EQ(in.interval_seconds, 900);
}

TEST(PrWatchInputs, launchd_is_asked_through_launchctl_list_unless_the_test_switch_answers) {
  fs::path fake = tree() / "fake";
  // The fake launchctl comes first on PATH and records its calls under the fake directory, which
  // lets the test tell an answer from the switch apart from one that ran the command.
  testing::EnvScope env({{"JIV_FAKE_DIR", fake.string()},
                         {"PATH", testing::fake_bin("launchctl").parent_path().string() + ":/usr/bin:/bin"},
                         {"JIV_TEST_PR_WATCH_LOADED", "true"}});
  EXPECT_FALSE(launchctl_is_loaded());
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl")) << "the switch answers without running launchctl";
  // With the switch unset, the next calls reach the fake command. It doesn't list the label until
  // the marker file below exists.
  testing::EnvScope real("JIV_TEST_PR_WATCH_LOADED", std::nullopt);
  EXPECT_FALSE(launchctl_is_loaded());
  write_file(fake / "launchctl" / "loaded" / "local.jiv.pr-watcher", "");
  EXPECT_TRUE(launchctl_is_loaded());
  EXPECT_NE(testing::read_file(fake / "calls.jsonl").find("\"list\""), std::string::npos);
  // No launchctl can be found on this PATH, and a command that can't be run counts as not loaded.
  testing::EnvScope none("PATH", "/nonexistent");
  EXPECT_FALSE(launchctl_is_loaded());
}

TEST(PrWatchInputs, the_launch_agents_dir_and_state_root) {
  {
    testing::EnvScope env("JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", "");
    EXPECT_EQ(launch_agents_dir(), fs::path(""));
  }
  {
    testing::EnvScope env({{"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", std::nullopt}, {"HOME", "/h"}});
    EXPECT_EQ(launch_agents_dir(), fs::path("/h/Library/LaunchAgents"));
  }
  {
    // Without HOME the result is a relative path, not an error.
    testing::EnvScope env({{"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(launch_agents_dir(), fs::path("Library/LaunchAgents"));
  }
  EXPECT_EQ(state_root(tree()), tree() / "home/.jiv/state");
  // Once this file exists directly under .jiv, the state document is resolved there instead of in
  // the state directory. The default has to be checked before it is written.
  write_file(tree() / "home/.jiv/pr-watcher-state.json", "{}");
  EXPECT_EQ(state_root(tree()), tree() / "home/.jiv");
}

// Rows go through the real journal reader here, unlike the hand-set flags of the verdict cases. A
// time-out doesn't count as failing, other arms are ignored, and a merge row 1300 seconds old is
// stale where one of 30 seconds is not.
TEST(PrWatchInputs, the_census_flags_come_from_the_watchers_two_arm_rows) {
  auto row = [](const std::string& arm, double age, const std::optional<std::string>& skip) {
    nlohmann::ordered_json env = {{"ts", stamp(kNow - age)},
                                  {"type", "control_plane_tick"},
                                  {"source", "daemon"},
                                  {"data", tick_ledger::tick_data(arm, "launchd:local.jiv.pr-watcher", 0, skip, "d", 600)}};
    return env.dump() + "\n";
  };
  struct Case {
    std::string name, journal;
    bool stale, failing;
  } cases[] = {
      {"no rows", "", false, false},
      {"a failing merge arm", row("pr_watch_merge", 30, "error"), false, true},
      {"a timed-out sweep arm", row("pr_watch_sweep", 30, "timeout"), false, false},
      {"a stale merge arm", row("pr_watch_merge", 1300, std::nullopt), true, false},
      {"another arm failing", row("heal", 30, "error"), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, so no case reads rows written by an earlier one.
    fs::path events = tree() / ("j" + std::to_string(n++)) / "events.jsonl";
    write_file(events, c.journal);
    CensusFlags f = read_census(events, kNow);
    EXPECT_EQ(f.stale_arm, c.stale) << c.name;
    EXPECT_EQ(f.failing_arm, c.failing) << c.name;
  }
}

TEST(PrWatchHeal, the_heal_line_reads_the_newest_heal_tick) {
  fs::path journal = tree() / "heal" / "events.jsonl";
  // The journal doesn't exist yet. Unarmed is reported without any run, and the armed line below
  // reads the missing file as "never ran".
  EXPECT_EQ(heal_readout(false, journal),
            "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)");
  EXPECT_EQ(heal_readout(true, journal), "Heal: armed; never ran");
  // Only healed is given, so the other three counts must print as 0. The "x" among the acted pull
  // requests is not a number and is dropped, leaving 4 and 5.
  write_file(journal, std::string(R"({"event_id":"e1","ts":"2020-01-01T00:00:00.000Z","type":"pr_heal_tick","source":"pr-heal","data":{"root":"/r","healed":2,"acted_prs":[4,"x",5]}})") +
                          "\n");
  // The readout measures the age against the real clock, so the expected number of days is
  // computed here the same way: whole minutes divided by 1440.
  EXPECT_EQ(heal_readout(true, journal),
            "Heal: armed; last run 2020-01-01T00:00:00.000Z (" +
                std::to_string((std::chrono::duration_cast<std::chrono::minutes>(
                                    time_text::now() - *time_text::parse_rfc3339("2020-01-01T00:00:00.000Z"))
                                    .count()) /
                               1440) +
                "d ago, root /r); healed 2, rebased 0, reran 0, escalated 0; acted on PR 4, 5; in-flight none");
}

}  // namespace
}  // namespace jiv::pr_watch::status
