/*
 * Exercises the quota route against a throwaway project, whose configuration and provider runtime
 * state each test writes to disk just before asking for a reading. The tests build up in layers:
 * the settings loader, the pure headroom reading of usage windows, the signal for one provider,
 * and finally the route decision that combines a signal with failover or an alternate account.
 * Because the code under test reads both files afresh on each call, a test can rewrite one of them
 * mid-way and the next call sees the change. Anything written earlier in a test stays in force
 * until it is overwritten, so the order of the writes matters.
 */
#include "backlog/dispatch/quota_route.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::backlog::quota_route {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using nlohmann::json;

// A fixed clock that is passed in as `now`, so probe ages and reset distances are exact. The test
// for alternate accounts can't use it, because that lookup reads the wall clock.
constexpr double kNow = 1'800'000'000.0;

// A project whose configuration and provider runtime state the test writes.
struct QuotaWorld {
  fs::path dir = t::tree() / "proj";
  fs::path state = t::tree() / "runtime-state.json";
  // Declared after `state` because members are initialized in declaration order and the variable
  // takes its value from that path. It lasts as long as the world object.
  t::EnvScope env{"JIV_RUNTIME_STATE_PATH", state.string()};
  QuotaWorld() { fs::create_directories(dir); }
  void config(const std::string& toml) const { t::write_file(dir / ".jiv/config.toml", toml); }
  void runtime(const json& doc) const { t::write_file(state, doc.dump()); }
  // One provider's probe, `age` seconds old.
  static json probe(json windows, double age = 10, bool partial = false) {
    // The default age of 10 seconds is well inside the default probe lifetime of 300 seconds, so a
    // probe is fresh unless a test ages it on purpose.
    return json{{"windows", std::move(windows)}, {"probed_at", kNow - age}, {"partial", partial}};
  }
  QuotaSignal signal(const std::string& provider, long long cutover = 0,
                     std::optional<std::string> priority = std::nullopt) const {
    return evaluate_quota_signal(provider, priority, dir, cutover, kNow);
  }
  AutonomousRoute route(const std::string& provider, bool pinned = false) const {
    return select_autonomous_route(provider, std::nullopt, pinned, dir, "ab-1a2b", kNow);
  }
};

// Ends inside the `[accounts.quota]` table with a newline, so a test can append more quota keys
// directly. Text that belongs to another table has to open its own header first.
const std::string kDefer = "[accounts.quota]\ndefer_dispatch = true\n";

TEST(QuotaConfig, EachKeyOnlyInItsTypeAndRange) {
  QuotaWorld w;
  struct Case {
    std::string toml;
    double threshold;
    long long ttl, horizon;
    bool observe;
  };
  // Each row changes a few keys and expects the others at their defaults. An integer 80 is refused
  // where a floating value is wanted, and 30.0 where an integer is. The ranges differ per key: a
  // threshold of 0.0 and a horizon of 0 are accepted, while a lifetime of 0 falls back to 300, a
  // horizon of -1 to 60 and a threshold of 100.5 to 90.
  for (const Case& c : std::vector<Case>{
           {"", 90.0, 300, 60, false},
           {"[accounts]\nquota = 5\n", 90.0, 300, 60, false},
           {"[accounts.quota]\ndefer_threshold_pct = 80\n", 90.0, 300, 60, false},
           {"[accounts.quota]\ndefer_threshold_pct = 80.0\nobserve = true\n", 80.0, 300, 60, true},
           {"[accounts.quota]\ndefer_threshold_pct = 100.5\nobserve = \"yes\"\n", 90.0, 300, 60, false},
           {"[accounts.quota]\ndefer_threshold_pct = 0.0\nprobe_ttl_seconds = 0\ndefer_horizon_minutes = 0\n", 0.0, 300,
            0, false},
           {"[accounts.quota]\nprobe_ttl_seconds = 30\ndefer_horizon_minutes = -1\n", 90.0, 30, 60, false},
           {"[accounts.quota]\nprobe_ttl_seconds = 30.0\ndefer_horizon_minutes = \"5\"\n", 90.0, 300, 60, false},
       }) {
    w.config(c.toml);
    QuotaConfig q = load_quota_config(w.dir);
    EXPECT_EQ(q.defer_threshold_pct, c.threshold) << c.toml;
    EXPECT_EQ(q.probe_ttl_seconds, c.ttl) << c.toml;
    EXPECT_EQ(q.defer_horizon_minutes, c.horizon) << c.toml;
    EXPECT_EQ(q.observe, c.observe) << c.toml;
  }
}

TEST(QuotaHeadroom, TheReadingOfWindowsAndHealth) {
  using W = std::vector<UsageWindow>;
  // A reset at `past` means the window has already rolled over, so its recorded share no longer
  // counts.
  const double later = kNow + 600, soon = kNow + 60, past = kNow - 60;
  struct Case {
    const char* what;
    W windows;
    bool partial;
    std::optional<double> limited, last_error;
    std::string state;
    std::optional<double> until;
  };
  // The probe is 10 seconds old in each row, so an error at `kNow - 1` is newer and the rate limit
  // wins over the windows, while one at `kNow - 100` is older and the windows decide. Among full
  // windows the earliest reset is reported: 60 seconds, not the 5 seconds of the window at 20
  // percent. A partial probe can't prove there is room, so it reads as low even at 5 percent.
  for (const Case& c : std::vector<Case>{
           {"an error after the probe", {{later, 10}}, false, kNow + 900, kNow - 1, "exhausted", kNow + 900},
           {"an error before the probe", {{later, 10}}, false, kNow + 900, kNow - 100, "ok", std::nullopt},
           {"no window", {}, false, std::nullopt, std::nullopt, "unknown", std::nullopt},
           {"no window, rate limited", {}, false, kNow + 900, std::nullopt, "exhausted", kNow + 900},
           {"a full window", {{later, 100}, {soon, 100}, {kNow + 5, 20}}, false, {}, {}, "exhausted", soon},
           {"a full window without a reset", {{std::nullopt, 100}}, false, {}, {}, "exhausted", std::nullopt},
           {"a full window already reset", {{past, 100}}, false, {}, {}, "ok", std::nullopt},
           {"partial, nothing live", {{past, 100}}, true, {}, {}, "low", std::nullopt},
           {"partial", {{later, 5}, {soon, 1}}, true, {}, {}, "low", soon},
           {"at the threshold", {{soon, 90}}, false, {}, {}, "low", soon},
           {"a tie takes the later window", {{soon, 95}, {later, 95}}, false, {}, {}, "low", later},
           {"below the threshold", {{soon, 89.9}}, false, {}, {}, "ok", std::nullopt},
       }) {
    auto [state, until] = headroom_from(c.windows, c.partial, kNow - 10, c.limited, c.last_error, 90.0, kNow);
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(until, c.until) << c.what;
  }
}

TEST(QuotaSignal, EarlyBasesLeaveEverythingUnknown) {
  QuotaWorld w;
  EXPECT_EQ(w.signal("").basis, "no-provider");
  EXPECT_EQ(w.signal("").provider, "");
  w.config("");
  // The provider is written as full, so the readings that follow come from the settings and the
  // priority, not from missing usage data.
  w.runtime(json{{"usage", {{"claude", QuotaWorld::probe(json::array({{{"used_pct", 100}}}))}}}});
  EXPECT_EQ(w.signal("claude").basis, "quota-observation-off");
  w.config(kDefer);
  // The priority is matched without regard to case or surrounding blanks. The p1 call below shows
  // that the same state is read once the exemption doesn't apply.
  EXPECT_EQ(w.signal("claude", 0, " P0 ").basis, "p0-exempt");
  EXPECT_EQ(w.signal("claude", 0, "p1").basis, "probed");
  struct Case {
    const char* what;
    json usage;
  };
  // One malformed part makes the whole entry unreadable instead of being skipped. The last row is
  // 301 seconds old, one second past the default lifetime of 300.
  for (const Case& c : std::vector<Case>{
           {"no entry", json::object()},
           {"not an object", json{{"claude", 5}}},
           {"windows not a list", json{{"claude", {{"windows", {{"used_pct", 5}}}, {"probed_at", kNow}}}}},
           {"a window without a share", json{{"claude", QuotaWorld::probe(json::array({{{"used", 5}}}))}}},
           {"a share as text", json{{"claude", QuotaWorld::probe(json::array({{{"used_pct", "5"}}}))}}},
           {"a window not an object", json{{"claude", QuotaWorld::probe(json::array({5}))}}},
           {"a reset as text",
            json{{"claude", QuotaWorld::probe(json::array({{{"used_pct", 5}, {"resets_at", "soon"}}}))}}},
           {"no probe time", json{{"claude", {{"windows", json::array()}}}}},
           {"a stale probe", json{{"claude", QuotaWorld::probe(json::array(), 301)}}},
       }) {
    w.runtime(json{{"usage", c.usage}});
    QuotaSignal s = w.signal("claude");
    EXPECT_EQ(s.basis, "probe-unavailable-native") << c.what;
    EXPECT_EQ(s.state, "unknown") << c.what;
    EXPECT_FALSE(s.defer || s.cutover || s.until) << c.what;
  }
  fs::remove(w.state);
  // A missing state file and, below, one that doesn't parse give the same basis as a bad entry,
  // and neither throws.
  EXPECT_EQ(w.signal("claude").basis, "probe-unavailable-native");
  t::write_file(w.state, "{not json");
  EXPECT_EQ(w.signal("claude").basis, "probe-unavailable-native");
  // A null reset is a window that never resets; a share beyond 100 counts as full.
  w.runtime(json{{"usage", {{"claude", QuotaWorld::probe(json::array({{{"used_pct", 250}, {"resets_at", nullptr}}}))}}}});
  EXPECT_EQ(w.signal("claude").state, "exhausted");
}

TEST(QuotaSignal, FlagsFromTheStateAndTheSettings) {
  QuotaWorld w;
  // Thirty minutes lies between the 20-minute cutover distance and the default 60-minute defer
  // horizon used below, so changing one setting flips one flag.
  const double reset30 = kNow + 30 * 60;
  auto low_until = [&](double reset) {
    w.runtime(json{{"usage", {{"claude", QuotaWorld::probe(json::array({{{"used_pct", 95}, {"resets_at", reset}}}))}}}});
  };
  low_until(reset30);
  w.config("[accounts.quota]\nobserve = true\n");
  // Observation alone fills in state and reset time but raises no flag, even for a low provider.
  QuotaSignal observed = w.signal("claude", 20);
  EXPECT_EQ(observed.basis, "observed");
  EXPECT_EQ(observed.state, "low");
  EXPECT_EQ(observed.until, reset30);
  EXPECT_FALSE(observed.defer || observed.cutover);

  w.config(kDefer);
  // The reset is 30 minutes away and the horizon is 60, so waiting is preferred and the cutover
  // flag stays off although 30 is more than 20.
  QuotaSignal near = w.signal("claude", 20);
  EXPECT_EQ(near.basis, "probed");
  EXPECT_TRUE(near.defer);
  EXPECT_FALSE(near.cutover);
  // With a horizon of 0 the reset is too far off to wait for, and 30 minutes exceeds the cutover
  // distance of 20. The comparison is strict, so a distance of 30 gives no cutover, and a distance
  // of 0 turns the low cutover off altogether.
  w.config(kDefer + "defer_horizon_minutes = 0\n");
  EXPECT_TRUE(w.signal("claude", 20).cutover);
  EXPECT_FALSE(w.signal("claude", 20).defer);
  EXPECT_FALSE(w.signal("claude", 30).cutover) << "a reset exactly at the cutover distance stays";
  EXPECT_FALSE(w.signal("claude", 0).cutover);
  // A later error exhausts the provider whatever the windows say.
  w.runtime(json{{"usage", {{"claude", QuotaWorld::probe(json::array({{{"used_pct", 1}}}))}}},
                 {"health", {{"claude", {{"rate_limited_until", kNow + 50}, {"last_error_at", kNow - 5}}}}}});
  // Exhaustion raises both flags even with a cutover distance of 0, so the distance matters only
  // for a low provider.
  QuotaSignal gone = w.signal("claude");
  EXPECT_EQ(gone.state, "exhausted");
  EXPECT_EQ(gone.until, kNow + 50);
  EXPECT_TRUE(gone.defer && gone.cutover);
}

// A failover configuration: the active combination lists the current provider, a
// stray number and two others. `mode` is the `dispatch.on_exhaustion` value (none when empty).
std::string failover(const std::string& mode = "\"failover\"", const std::string& active = "\"main\"") {
  // The order of the pieces matters in TOML: the cutover distance must come before `kDefer` opens
  // the quota table, and the horizon right after it. A horizon of 0 with a distance of 20 makes a
  // low provider whose reset is 30 minutes off cut over instead of wait.
  return "[accounts]\ncutover_low_after_minutes = 20\n" + kDefer + "defer_horizon_minutes = 0\n" +
         "[providers]\nactive = " + active + "\n[providers.combos.main]\n" +
         "providers = [\"claude\", 7, \"codex-a\", \"codex-b\"]\n" +
         "[[providers.records]]\nid = \"codex-a\"\ncli = \" codex \"\n" +
         "[[providers.records]]\nid = \"codex-b\"\ncli = \"codex\"\n" +
         (mode.empty() ? "" : "[dispatch]\non_exhaustion = " + mode + "\n");
}

TEST(QuotaRoute, TheDecision) {
  QuotaWorld w;
  const double reset30 = kNow + 30 * 60;
  json full = QuotaWorld::probe(json::array({{{"used_pct", 100}, {"resets_at", reset30}}}));
  json low = QuotaWorld::probe(json::array({{{"used_pct", 95}, {"resets_at", reset30}}}));
  json fine = QuotaWorld::probe(json::array({{{"used_pct", 5}}}));

  // With no quota settings the launch goes ahead, and the reason carries the basis of the signal.
  w.config("");
  AutonomousRoute off = w.route("claude");
  EXPECT_EQ(off.action, "unknown-proceed");
  EXPECT_EQ(off.reason, "quota-observation-off");
  EXPECT_EQ(off.provider, "claude");

  w.config(failover());
  w.runtime(json{{"usage", {{"claude", low}, {"codex-a", fine}}}});
  AutonomousRoute cut = w.route("claude");
  EXPECT_EQ(cut.action, "cutover");
  EXPECT_EQ(cut.reason, "low-cutover");
  EXPECT_EQ(cut.destination, "codex-a");
  // The record holds the harness as " codex ", so this also checks that it is trimmed.
  EXPECT_EQ(cut.cli, "codex");
  EXPECT_EQ(cut.until, reset30);
  EXPECT_EQ(cut.state, "low");
  EXPECT_FALSE(cut.defer);

  // An exhausted candidate is passed over; an exhausted current provider cuts over deferring.
  w.runtime(json{{"usage", {{"claude", full}, {"codex-a", full}, {"codex-b", fine}}}});
  AutonomousRoute next = w.route("claude");
  EXPECT_EQ(next.destination, "codex-b");
  EXPECT_EQ(next.reason, "exhausted-cutover");
  EXPECT_TRUE(next.defer);

  // The state from the previous step still applies: the provider is exhausted and codex-b has
  // room. Pinning alone rules out the move, so the launch is deferred to the reset.
  AutonomousRoute pinned = w.route("claude", true);
  EXPECT_EQ(pinned.action, "defer");
  EXPECT_EQ(pinned.reason, "pinned");
  EXPECT_EQ(pinned.until, reset30);
  EXPECT_FALSE(pinned.destination);

  // Without a destination a low provider stays and an exhausted one defers on its basis.
  struct Case {
    const char* what;
    std::string toml;
  };
  // codex-a has room in each row, so only the configuration keeps the launch from moving. The mode
  // must match exactly, including its case.
  for (const Case& c : std::vector<Case>{
           {"failover in another case", failover("\"Failover\"")},
           {"no on_exhaustion key", failover("")},
           {"a blank active combination", failover("\"failover\"", "\"  \"")},
           {"an unknown combination", failover("\"failover\"", "\"other\"")},
       }) {
    w.config(c.toml);
    w.runtime(json{{"usage", {{"claude", low}, {"codex-a", fine}}}});
    AutonomousRoute stay = w.route("claude");
    EXPECT_EQ(stay.action, "stay") << c.what;
    EXPECT_EQ(stay.reason, "probed") << c.what;
    EXPECT_FALSE(stay.until) << c.what;
    w.runtime(json{{"usage", {{"claude", full}, {"codex-a", fine}}}});
    AutonomousRoute wait = w.route("claude");
    EXPECT_EQ(wait.action, "defer") << c.what;
    EXPECT_EQ(wait.reason, "probed") << c.what;
  }

  // The first usable candidate decides: one without a harness ends the search.
  std::string broken = failover();
  // The 15 characters replaced are the whole `cli = " codex "` assignment, found first in
  // codex-a's record. codex-b keeps its harness, yet the expected action is still "stay".
  broken.replace(broken.find("cli = \" codex \""), 15, "cli = \"  \"");
  w.config(broken);
  w.runtime(json{{"usage", {{"claude", low}}}});
  EXPECT_EQ(w.route("claude").action, "stay");
}

TEST(QuotaRoute, ADeferredLaunchMayTakeAnotherAccountFromHere) {
  QuotaWorld w;
  json full = QuotaWorld::probe(json::array({{{"used_pct", 100}}}));
  json fine = QuotaWorld::probe(json::array({{{"used_pct", 5}}}));
  // The route runs against the wall clock for the alternates: their probes are fresh.
  const double now = now_secs();
  // Takes the probe by value, so the templates above keep their `kNow` timestamps.
  auto fresh = [&](json p) {
    p["probed_at"] = now;
    return p;
  };
  // The numeric id is a stray record that must be passed over, and "claude" is the exhausted
  // account itself, which leaves "work" as the only alternate.
  w.config(kDefer + "pick_on_launch = true\n[[accounts.records]]\nid = 7\n[[accounts.records]]\nid = \"claude\"\n" +
           "[[accounts.records]]\nid = \"work\"\n");
  w.runtime(json{{"usage", {{"claude", fresh(full)}, {"work", fresh(fine)}}}});
  char old[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the expectations run. No assertion sits between the two changes, because a failing one would
  // return early and leave later tests in the wrong directory.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(w.dir.c_str()), 0);
  AutonomousRoute here = select_autonomous_route("claude", std::nullopt, false, std::nullopt, "ab-1a2b", now);
  // An explicit directory equal to the current one counts as launching from here, just like
  // passing none.
  AutonomousRoute same = select_autonomous_route("claude", std::nullopt, false, fs::current_path(), "ab-1a2b", now);
  AutonomousRoute held = select_autonomous_route("claude", std::nullopt, true, std::nullopt, "ab-1a2b", now);
  // Only the alternate's state changes, from room to full, so the deferral below is due to having
  // nowhere left to go.
  w.runtime(json{{"usage", {{"claude", fresh(full)}, {"work", fresh(full)}}}});
  AutonomousRoute none_left = select_autonomous_route("claude", std::nullopt, false, std::nullopt, "ab-1a2b", now);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(here.action, "stay");
  EXPECT_EQ(here.reason, "alternate-account-available");
  EXPECT_EQ(same.reason, "alternate-account-available");
  EXPECT_EQ(held.action, "defer");
  EXPECT_EQ(none_left.action, "defer");
  // From another directory no alternate is looked for.
  w.runtime(json{{"usage", {{"claude", fresh(full)}, {"work", fresh(fine)}}}});
  fs::create_directories(t::tree() / "elsewhere/.jiv");
  // The same configuration is copied over and "work" has room again, so the directory is the only
  // thing that can explain the deferral.
  fs::copy_file(w.dir / ".jiv/config.toml", t::tree() / "elsewhere/.jiv/config.toml");
  EXPECT_EQ(select_autonomous_route("claude", std::nullopt, false, t::tree() / "elsewhere", "ab-1a2b", now).action,
            "defer");
}

TEST(QuotaRoute, RecordsByIdInEitherShape) {
  // The list starts with a record that has no id, which must be skipped, and holds "a" twice so
  // that the first match can be told from the second. In the table shape the key is the id.
  auto doc = agents_config::parse_document(
      "[[list]]\nname = \"x\"\n[[list]]\nid = \"a\"\ncli = \"first\"\n[[list]]\nid = \"a\"\ncli = \"second\"\n"
      "[table.b]\ncli = \"codex\"\n[table]\nc = 5\n");
  ASSERT_TRUE(doc);
  const auto* list = doc->get("list");
  const auto* table = doc->get("table");
  ASSERT_TRUE(list && table);
  ASSERT_TRUE(record_by_id(*list, "a"));
  EXPECT_EQ(*record_by_id(*list, "a")->get("cli")->as_string(), "first");
  EXPECT_FALSE(record_by_id(*list, "b"));
  ASSERT_TRUE(record_by_id(*table, "b"));
  EXPECT_FALSE(record_by_id(*table, "c")) << "a record must be a table";
}

}  // namespace
}  // namespace jiv::backlog::quota_route
