/*
 * Plants gate state on a fake quiet machine, asks the probe or the lanes answer for its verdict,
 * and checks the JSON that comes back. Quiet supplies the /proc files, the config and the
 * environment, and is built before any state is planted. The helpers then write registry rows,
 * live claims or a quota snapshot to the real stores, which the code under test reads back by
 * itself. Most tests change one input to flip one axis, and raise the other limits where an
 * earlier axis would refuse first. Cases in a loop share those stores, so their order and their
 * clean-up matter.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/machine/testing/proc_root.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"
#include "spawn/gate/provider_cap.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::spawn_gate_verb {
namespace probe_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using Vars = std::map<std::string, std::optional<std::string>>;

// A quiet machine: a fake /proc with memory to spare, no swap and an idle CPU,
// and the machine's own readers (no outside instrument on PATH).
struct Quiet {
  fs::path proc = t::tree() / "proc";
  fs::path config = t::tree() / "gate.toml";
  // Both scopes are optional so that they can start in the constructor body, once the files they
  // point at have been written.
  std::optional<jiv::machine::testing::ProcRootScope> root;
  std::optional<t::EnvScope> env;
  explicit Quiet(const std::string& agents_toml = "", Vars extra = {}) {
    // 16777216 kB is 16 GiB, well over the default floor of 4. With no swap at all, the swap limit
    // has nothing to measure.
    t::write_file(proc / "meminfo", "MemAvailable: 16777216 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    t::write_file(proc / "loadavg", "0.10 0.1 0.1 1/100 7\n");
    t::write_file(proc / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\ncpu1 1 0 1 10 0\n");
    // The counter never moves, so two readings taken at different times show no swap-in.
    t::write_file(proc / "vmstat", "pswpin 0\n");
    // The text lands directly under [agents]. Plain keys such as max_live must therefore come
    // before a table header like [agents.provider_limits], or TOML would file them under that
    // table.
    t::write_file(config, "[agents]\n" + agents_toml);
    root.emplace(proc);
    Vars v{{"JIV_CONFIG", config.string()}, {"JIV_NODE", std::nullopt}, {"CI", "1"}, {"PATH", "/usr/bin:/bin"}};
    // Values passed by the caller replace the defaults above, key by key.
    for (auto& [k, x] : extra) v[k] = x;
    env.emplace(std::move(v));
  }
};

fs::path home() { return paths::AgentsHome::from_env().path(); }

// An ASSERT in a helper returns from the helper alone. If the save fails, the calling test carries
// on and fails later on its own expectations.
void store_rows(const Json& rows) {
  const fs::path registry = paths::AgentsHome::from_env().registry_json();
  auto conn = registry_store::open(registry);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(registry_store::save_document(*conn, registry, Json{{"schema_version", 40}, {"agents", rows}}));
  ASSERT_TRUE(conn->exec("COMMIT"));
}

// A row whose process is this test: live for the gate's count.
Json live_row(const std::string& name, Json extra = Json::object()) {
  // The pid and its start time together identify this very process, which a pid alone could not do
  // once it had been reused. The extra members are applied last, so they can add fields or replace
  // these.
  Json r{{"name", name},       {"status", "busy"},
         {"cwd", "/w"},        {"log_path", nullptr},
         {"harness", "codex"}, {"pid", ::getpid()},
         {"pid_start_time", *census::start_time_micros(static_cast<std::uint32_t>(::getpid()))},
         {"created_at", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The claim belongs to another owner but carries this test's pid, so its holder is alive for as
// long as the test runs. The lifetime of 600000 ms is ten minutes, so it does not run out midway.
void hold(const std::string& key, Json meta = Json::object()) {
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  o.metadata = std::move(meta);
  ASSERT_TRUE(claims::acquire(key, "other:" + key, o).acquired()) << key;
}

// Keys come out in the object's own order, so comparing with a list checks the order of the fields
// as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

TEST(SpawnGateProbe, AQuietMachineWithFreeLanesIsAcceptedWhateverTheRequest) {
  Quiet q;
  // A request that is an array, a text or a number must behave like one with no options, neither
  // failing nor switching a mode on.
  for (Json request : {Json{{"mode", "probe"}}, Json::array({1}), Json("probe"), Json(7)}) {
    auto a = probe::answer(request);
    ASSERT_EQ(a["verdict"], "accepted") << a;
    // effective_note is among the keys because this home holds no capacity figure that binds, so
    // the ceiling is used instead.
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"lanes", "effective", "effective_ceiling", "effective_note", "slots",
                                                    "slot_rows", "verdict", "warnings", "live_workers", "max_live",
                                                    "share", "share_low", "ceiling", "min_free_gb", "max_swap_pct",
                                                    "rows"}))
        << a;
    // The config sets no max_live, so this is the built-in default; the slot tests below count on
    // it.
    EXPECT_EQ(a["max_live"], 3);
    EXPECT_EQ(a["live_workers"], 0);
    EXPECT_TRUE(a["lanes"].is_object());
    EXPECT_EQ(a["lanes"]["quota_source"], "no-snapshot");
    EXPECT_EQ(a["lanes"]["zai"]["cap"], 5);  // the default lane cap
    EXPECT_TRUE(a["min_free_gb"].is_number_float());
  }
}

TEST(SpawnGateProbe, MaxLiveThatIsNotAPositiveNumberIsThree) {
  // The inner quotes make the last value a TOML string, which covers a wrong type beside the two
  // values out of range.
  for (const char* v : {"0", "-2", "\"many\""}) {
    Quiet q(std::string("max_live = ") + v + "\n");
    auto a = probe::answer(Json::object());
    EXPECT_EQ(a["effective_ceiling"], 3) << v;
  }
  Quiet q("max_live = 5\n");
  EXPECT_EQ(probe::answer(Json::object())["effective_ceiling"], 5);
}

TEST(SpawnGateProbe, FleetStopRefusesOnlyWhenItHoldsSpawns) {
  struct Case {
    std::string record, verdict, reason;
  };
  // The first record holds only "tests", so spawns pass. The second has no holds list and stops
  // spawns too. The third cannot be parsed and must refuse under its own reason, not count as no
  // stop.
  const Case cases[] = {
      {R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"","reason":"drill","holds":["tests"]})", "accepted", ""},
      {R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"","reason":"drill"})", "refused", "fleet-stop"},
      {"{broken", "refused", "fleet-stop-unavailable"},
  };
  for (const auto& c : cases) {
    Quiet q;
    t::write_file(home() / "fleet-stop.json", c.record);
    auto a = probe::answer(Json{{"mode", "probe"}});
    EXPECT_EQ(a["verdict"], c.verdict) << c.record << a;
    if (c.verdict != "refused") continue;
    EXPECT_EQ(a["reason"], c.reason);
    EXPECT_FALSE(a.contains("warnings"));
    EXPECT_FALSE(a.contains("slots"));  // refused before the slots were read
    // The single row is the general verdict row, since no axis had been measured when the stop
    // refused.
    ASSERT_EQ(a["rows"].size(), 1u);
    EXPECT_EQ(a["rows"][0]["name"], "gate-verdict");
    if (c.reason == "fleet-stop") {
      EXPECT_EQ(a["generation"], 4);
      EXPECT_EQ(a["message"], "fleet incident stop is active (generation 4, reason: drill)");
    }
    fs::remove(home() / "fleet-stop.json");
  }
}

TEST(SpawnGateProbe, FullSlotsRefuseExceptInLanesOnlyMode) {
  Quiet q;
  // Three claims equal the default cap of 3, which is enough to refuse because the check is "at or
  // above".
  for (const char* k : {"worker:a", "worker:b", "worker:c"}) hold(k, Json{{"model_provider", "__uncapped__"}});
  auto a = probe::answer(Json{{"only", "lanes"}});  // a text is not the lanes-only list
  ASSERT_EQ(a["verdict"], "refused") << a;
  EXPECT_EQ(a["reason"], "max_live");
  EXPECT_EQ(a["count"], 3);
  EXPECT_EQ(a["max_live"], 3);
  EXPECT_EQ(a["slot_rows"].size(), 3u);
  // No registry rows were stored, so the slots here are all reservations.
  EXPECT_EQ(a["slot_rows"][0]["kind"], "reservation");
  ASSERT_EQ(a["rows"].size(), 1u);
  EXPECT_EQ(a["rows"][0]["name"], "fleet-rows");
  EXPECT_EQ(a["rows"][0]["verdict"], "refuse");

  // The refusal took no claim and left none.
  EXPECT_FALSE(claims::status("gate:spawn", claims_root::global_claims_root()).second);
  auto rows_left = claim_store::records_db(claims_root::global_claims_root(), std::string_view("worker:"), false);
  ASSERT_TRUE(rows_left);
  EXPECT_EQ(rows_left->size(), 3u);

  // The slots are still full at this point. The verdict changes only because the list contains
  // "lanes", which skips the slot check along with memory and CPU.
  auto lanes_only = probe::answer(Json{{"only", Json::array({"cpu", "lanes"})}});
  ASSERT_EQ(lanes_only["verdict"], "accepted") << lanes_only;
  EXPECT_FALSE(lanes_only.contains("share_low"));
  EXPECT_FALSE(lanes_only.contains("ceiling"));
  for (const auto& r : lanes_only["rows"]) EXPECT_NE(r["name"], "ram-floor");
}

TEST(SpawnGateProbe, EveryCappedLaneAtCapRefuses) {
  struct Case {
    std::string limits;
    std::string verdict, message;
  };
  // Two anthropic workers fill a cap of 2 in both cases. The second adds openai at 0 of 3, and
  // that one open capped lane is enough to accept.
  const Case cases[] = {
      {"anthropic = 2\n", "refused", "every dispatch lane at cap: anthropic 2/2"},
      {"anthropic = 2\nopenai = 3\n", "accepted", ""},
  };
  for (const auto& c : cases) {
    // With max_live at 10 the two claims stay clear of the slot cap, which is weighed earlier and
    // would hide the lane verdict.
    Quiet q("max_live = 10\n[agents.provider_limits]\n" + c.limits);
    hold("worker:a1", Json{{"model_provider", "anthropic"}});
    hold("worker:a2", Json{{"model_provider", "anthropic"}});
    auto a = probe::answer(Json::object());
    EXPECT_EQ(a["verdict"], c.verdict) << a;
    if (c.verdict == "refused") {
      EXPECT_EQ(a["reason"], "provider_cap");
      EXPECT_EQ(a["message"], c.message);
      EXPECT_TRUE(a.contains("lanes"));
      EXPECT_TRUE(a.contains("slots"));
      EXPECT_EQ(a["rows"][0]["name"], "provider-lane");
      EXPECT_EQ(a["rows"][0]["verdict"], "refuse");
    }
    // Both cases use the same two keys in the same claims root, so each case gives them back
    // before the next one takes them.
    for (const char* k : {"worker:a1", "worker:a2"})
      (void)claim_store::force_release(k, "test over", claims_root::global_claims_root());
  }
}

TEST(SpawnGateProbe, ALeadHoldingItsShareIsRefused) {
  struct Case {
    int held;
    std::string session, verdict;
  };
  // Three leads under a cap of 10 get a share of 3 each. Holding 3 refuses and holding 2 passes;
  // with an empty session, 3 held rows pass as well, because they are not tied to the caller.
  const Case cases[] = {{3, "lead-1", "refused"}, {2, "lead-1", "accepted"}, {3, "", "accepted"}};
  for (const auto& c : cases) {
    Quiet q("max_live = 10\n");
    Json rows = Json::array();
    for (const char* lead : {"lead-1", "lead-2", "lead-3"})
      rows.push_back(Json{{"name", std::string("L") + lead},
                          {"status", "idle"},
                          {"cwd", "/w"},
                          {"log_path", nullptr},
                          {"harness", "claude"},
                          {"harness_session_id", lead},
                          {"role_level", 1},
                          {"created_at", "2026-01-01T00:00:00Z"}});
    // The workers are tied to the lead by spawned_by_session, which matches the harness_session_id
    // on the lead's own row.
    for (int i = 0; i < c.held; ++i)
      rows.push_back(live_row("w" + std::to_string(i), Json{{"spawned_by_session", "lead-1"}}));
    store_rows(rows);
    auto a = probe::answer(Json{{"caller_session", c.session}});
    ASSERT_EQ(a["verdict"], c.verdict) << c.held << " " << a;
    if (c.verdict == "refused") {
      EXPECT_EQ(a["reason"], "lead_share");
      EXPECT_EQ(a["held"], 3);
      EXPECT_EQ(a["share"], 3);
      EXPECT_EQ(a["leads"], 3);
      EXPECT_EQ(a["lead"], "lead-1");
    } else {
      // "share" has two shapes: in a refusal it is the plain number from the detail, in an
      // accepted answer an object that also holds the lead count.
      EXPECT_EQ(a["share"]["leads"], 3) << a;
    }
  }
}

// A zero switches each check off and removes its threshold from the answer, but the ram-floor row
// stays, so a reader can tell "not checked" from "passed".
TEST(SpawnGateProbe, RamAndSwapOffAreLeftOutOfTheAnswer) {
  Quiet q("min_free_gb = 0\nmax_swap_pct = 0\n");
  auto a = probe::answer(Json::object());
  ASSERT_EQ(a["verdict"], "accepted") << a;
  EXPECT_FALSE(a.contains("min_free_gb"));
  EXPECT_FALSE(a.contains("max_swap_pct"));
  // Without this flag the loop would pass silently if the row were missing altogether.
  bool seen = false;
  for (const auto& r : a["rows"])
    if (r["name"] == "ram-floor") {
      seen = true;
      EXPECT_EQ(r["measured"], "off / swap off / swap-in off");
      EXPECT_EQ(r["verdict"], "skipped: RAM and swap unchecked");
    }
  EXPECT_TRUE(seen);
}

TEST(SpawnGateProbe, AProbeNeverWaitsOnARunningGate) {
  Quiet q;
  hold("gate:spawn");
  // A probe that took the mutex would wait on this live holder; the answer comes back at once.
  EXPECT_EQ(probe::answer(Json::object())["verdict"], "accepted");
  // The holder's claim must also outlive the probe, which shows that it was neither taken over nor
  // released.
  EXPECT_TRUE(claims::status("gate:spawn", claims_root::global_claims_root()).second);
}

TEST(SpawnGateProbe, ALaneThatCannotBeCountedIsUnknownUnlessAnotherAxisRefuses) {
  Quiet q("[agents.provider_limits]\nzai = 3\n");
  // A row on the lane whose process cannot be told from a later one: the strict count fails.
  Json row = live_row("z1", Json{{"provider", "zai"}});
  // Without the start time the row's pid could belong to a later process, so the lane can be
  // neither counted nor ruled out.
  row.erase("pid_start_time");
  store_rows(Json::array({row}));
  auto a = probe::answer(Json::object());
  // Exactly four keys: the unknown answer is built afresh and carries none of the slot figures
  // gathered before it.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"verdict", "reason", "provider", "error"})) << a;
  EXPECT_EQ(a["verdict"], "unknown");
  EXPECT_EQ(a["reason"], "lane_count_unavailable");
  EXPECT_EQ(a["provider"], "zai");

  // The uncountable row is still stored. The stop is now reported instead, since a held lane fault
  // gives way to a definite refusal.
  t::write_file(home() / "fleet-stop.json", R"({"version":1,"state":"stopped","generation":1,"changed_at":"","changed_by":"","reason":"drill"})");
  EXPECT_EQ(probe::answer(Json::object())["reason"], "fleet-stop");
}

TEST(SpawnGateProbe, ARegistryFromANewerWriterRefusesBeforeAnythingIsRead) {
  Quiet q;
  // An ordinary registry is written first so that there is a document to open; the edit below then
  // changes only its version fields.
  store_rows(Json::array());
  auto w = registry_store::begin(paths::AgentsHome::from_env().registry_json());
  ASSERT_TRUE(w);
  Json doc = w->document();
  // On its own 39 is not ahead of the 40 this program understands; the min_writer_version of 41
  // is.
  doc["schema_version"] = 39;
  doc["min_writer_version"] = 41;
  doc["writer_rev"] = "abc";
  ASSERT_TRUE(std::move(*w).commit(doc));
  auto a = probe::answer(Json::object());
  ASSERT_EQ(a["verdict"], "refused") << a;
  EXPECT_EQ(a["reason"], "registry_schema");
  EXPECT_EQ(a["message"], "registry schema 39 ahead of schema 40 this jiv understands; run jiv doctor update");
  EXPECT_EQ(a["on_disk"], 39);
  EXPECT_EQ(a["understood"], 40);
  // Neither the lanes nor the slots had been read when the schema check returned, so their fields
  // cannot be there.
  EXPECT_FALSE(a.contains("lanes"));
  EXPECT_FALSE(a.contains("slots"));
  EXPECT_FALSE(a.contains("warnings"));
}

TEST(SpawnGateProbe, ARateLimitedRouteRefusesWithItsReset) {
  struct Case {
    std::optional<std::int64_t> reset_in;
    std::string message;
  };
  // The time is read once, so the reset written to the snapshot and the one in the expected
  // message are the same second.
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  const Case cases[] = {
      {3600, "provider lane anthropic:work is rate-limited (resets_at " + std::to_string(now + 3600) + ")"},
      {std::nullopt, "provider lane anthropic:work is rate-limited (resets_at unknown)"},
  };
  for (const auto& c : cases) {
    Quiet q;
    provider_cap::CapSnapshot s;
    s.measured_at_epoch = now;
    s.measured_at = provider_cap::epoch_to_rfc3339(now);
    provider_cap::CapLane l;
    l.lane = "anthropic:work";
    l.provider = "anthropic";
    l.account = "work";
    l.state = "open";
    // The lane's state is "open" in both cases, so the lock has to come from elsewhere: from a
    // reset time an hour ahead, or from a capped member last heard from a minute ago. The second
    // way gives no reset time, hence "unknown".
    if (c.reset_in) {
      l.reset_epoch = now + *c.reset_in;
    } else {
      provider_cap::CapMember m;
      m.name = "m";
      m.capped = true;
      m.newest_assistant = provider_cap::epoch_to_rfc3339(now - 60);
      l.members.push_back(m);
    }
    s.lanes.push_back(l);
    provider_cap::persist_snapshot(home(), s);
    auto a = probe::answer(Json{{"route_provider", "anthropic"}});
    ASSERT_EQ(a["verdict"], "refused") << a;
    EXPECT_EQ(a["reason"], "provider_quota_lock");
    EXPECT_EQ(a["message"], c.message);
    EXPECT_EQ(a["lane"], "anthropic:work");  // the receipt's members sit at the top
    // Another route is not held by this lane's lock.
    EXPECT_EQ(probe::answer(Json{{"route_provider", "openai"}})["verdict"], "accepted");
  }
}

TEST(SpawnGateProbe, ABlueprintSpawnPastTheCapIsRefused) {
  Quiet q;
  Json rows = Json::array();
  // Five names with different ids, so the cap is reached by counting blueprint rows across ids,
  // not by repeats of one.
  for (const char* n : {"bp-1f2e3d4c-a", "bp-1f2e3d4d-b", "bp-1f2e3d4e-c", "bp-1f2e3d4f-d", "bp-1f2e3d40-e"})
    rows.push_back(live_row(n));
  store_rows(rows);
  // Five live rows fill the fleet's three slots too: this probe weighs blueprints under a larger cap.
  t::write_file(q.config, "[agents]\nmax_live = 10\n");
  auto a = probe::answer(Json{{"name", "bp-1f2e3d41-plan"}});
  ASSERT_EQ(a["verdict"], "refused") << a;
  EXPECT_EQ(a["reason"], "blueprint_cap");
  // The remedy that names 1f2e3d41 comes from the check's own JSON; the probe's fallback text
  // carries no id.
  EXPECT_EQ(a["message"],
            "5 live blueprint row(s) at cap 5; plan it in a native subagent: /jiv:blueprint subagent 1f2e3d41 (law "
            "d-94853e86)");
  EXPECT_EQ(a["count"], 5);
  EXPECT_EQ(a["slots"], 5);
  // A worker that is not a blueprint session is not counted against blueprints.
  EXPECT_EQ(probe::answer(Json{{"name", "t-1f2e3d41-plan"}})["verdict"], "accepted");
}

// ---- the lanes answer ----

void snapshot_at(std::int64_t measured, const std::string& provider, const std::string& state) {
  // Both time fields are made from the same instant so that they cannot disagree about the
  // snapshot's age.
  provider_cap::CapSnapshot s;
  s.measured_at_epoch = measured;
  s.measured_at = provider_cap::epoch_to_rfc3339(measured);
  provider_cap::CapLane l;
  l.lane = provider + ":work";
  l.provider = provider;
  l.account = "work";
  l.state = state;
  s.lanes.push_back(l);
  provider_cap::persist_snapshot(home(), s);
}

TEST(LanesAnswer, TheSnapshotIsFreshForThirtyMinutes) {
  Quiet q("[agents.provider_limits]\nanthropic = 2\nzai = 5\n");
  // The time is passed in as a fixed number, which lets the cases sit exactly on either side of
  // the limit without depending on the clock.
  const std::int64_t now = 1'800'000'000;
  const auto registry = paths::AgentsHome::from_env().registry_json();
  struct Case {
    std::optional<std::int64_t> age;
    std::string source, anthropic, zai;
  };
  // Thirty minutes is 1800 seconds: at 1800 the snapshot still counts, at 1801 it is stale and its
  // "closed" is ignored. zai is never in the snapshot, so it stays unmeasured even while the
  // snapshot is fresh.
  const Case cases[] = {
      {std::nullopt, "no-snapshot", "unmeasured", "unmeasured"},
      {1800, "snapshot", "closed", "unmeasured"},
      {1801, "stale-snapshot", "unmeasured", "unmeasured"},
  };
  for (const auto& c : cases) {
    // The case without a snapshot has to run first, because the file written for a later case
    // stays in the home.
    if (c.age) snapshot_at(now - *c.age, "anthropic", "closed");
    std::vector<std::string> notes;
    auto a = lanes_answer_at(t::tree(), registry, std::nullopt, notes, now);
    ASSERT_TRUE(std::holds_alternative<Json>(a));
    const auto& j = std::get<Json>(a);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"anthropic", "zai", "quota_source"}));
    EXPECT_EQ(j["quota_source"], c.source);
    EXPECT_EQ(j["anthropic"]["quota"], c.anthropic);
    EXPECT_EQ(j["zai"]["quota"], c.zai);
    EXPECT_EQ(keys_of(j["anthropic"]),
              (std::vector<std::string>{"cap", "live", "counted", "reserved", "parked", "quota"}));
  }
}

TEST(LanesAnswer, ALaneSeenOnlyInTheRegistryIsUncapped) {
  Quiet q("[agents.provider_limits]\nzai = 5\n");
  // openai has no configured limit, so it is its registry row alone that brings it into the
  // answer, with a null cap.
  store_rows(Json::array({live_row("o1", Json{{"provider", "openai"}}), live_row("z1", Json{{"provider", "zai"}})}));
  hold("worker:r1", Json{{"model_provider", "zai"}, {"reserved_by", "x"}});
  std::vector<std::string> notes;
  auto a = lanes_answer(t::tree(), paths::AgentsHome::from_env().registry_json(), std::nullopt, notes);
  // The fault is read only if the assertion fails, which is also the only time the variant holds
  // one; on success these calls are not evaluated.
  ASSERT_TRUE(std::holds_alternative<Json>(a)) << std::get<spawn_gate_lanes::LaneFault>(a).provider << ": "
                                               << std::get<spawn_gate_lanes::LaneFault>(a).error;
  const auto& j = std::get<Json>(a);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"openai", "zai", "quota_source"}));
  EXPECT_TRUE(j["openai"]["cap"].is_null());
  EXPECT_EQ(j["zai"]["cap"], 5);
  EXPECT_EQ(j["zai"]["reserved"].size(), 1u);
  // The reservation is named by its claim key without the "worker:" prefix.
  EXPECT_EQ(j["zai"]["reserved"][0]["name"], "r1");
}

TEST(LanesAnswer, NoCapsAndNoRowsLeaveOnlyTheSource) {
  // An empty limits table is not the same as a missing one: with no table zai gets a default cap
  // of 5, while here no lane is left at all.
  Quiet q("[agents.provider_limits]\n");
  std::vector<std::string> notes;
  auto a = lanes_answer(t::tree(), paths::AgentsHome::from_env().registry_json(), std::nullopt, notes);
  ASSERT_TRUE(std::holds_alternative<Json>(a));
  EXPECT_EQ(json_text::compact_dumps(std::get<Json>(a)), R"({"quota_source":"no-snapshot"})");
}

}  // namespace
}  // namespace probe_test
}  // namespace jiv::spawn_gate_verb
