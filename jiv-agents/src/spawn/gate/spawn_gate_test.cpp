/*
 * Drives the spawn gate through its decisions with real claim and registry files, a fake /proc and
 * a clock that moves without real waiting. A test builds an Env, plants claims or rows, then calls
 * gate(), which yields either a GateGuard that owns claims or a Refusal with an exit code, a
 * receipt and an event. The checks look at the reason, at the sleeps FakeWaits recorded and at
 * which claims are left in the store. The Env has to live as long as the decision, since it holds
 * the /proc root and the environment the gate reads.
 */
#include "spawn/gate/spawn_gate.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "os/machine/testing/proc_root.h"
#include "registry/row/registry_entry.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "spawn/gate/axes.h"

namespace jiv::spawn_gate {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Clock = std::chrono::steady_clock;

// A fake /proc: plenty of memory, no swap, an idle two-core machine.
struct FakeProc {
  fs::path root = t::tree() / "proc";
  // Writes a baseline that passes the memory and CPU checks. A test then rewrites or removes the
  // one file it is about, so a refusal can be traced to that change.
  FakeProc() {
    meminfo(16.0);
    load(0.2);
    // Two numbered cpu lines make this a two-core machine, so a load of 0.2 is a share of 10% and
    // a load of 1.9 is 95%.
    t::write_file(root / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\ncpu1 1 0 1 10 0\n");
    t::write_file(root / "vmstat", "pswpin 0\n");
  }
  void meminfo(double gb, std::uint64_t swap_total_kb = 0, std::uint64_t swap_free_kb = 0) {
    // /proc/meminfo counts in kB, so gigabytes are multiplied by 1048576 and cut to a whole
    // number: 3.9 becomes 4089446. Leaving the swap totals at 0 describes a machine without swap.
    t::write_file(root / "meminfo", "MemAvailable: " + std::to_string(static_cast<std::uint64_t>(gb * 1048576)) +
                                        " kB\nSwapTotal: " + std::to_string(swap_total_kb) +
                                        " kB\nSwapFree: " + std::to_string(swap_free_kb) + " kB\n");
  }
  void load(double l1) { t::write_file(root / "loadavg", std::to_string(l1) + " 0.1 0.1 1/100 7\n"); }
};

// A clock that moves only when the queue sleeps, with a hook run at each sleep.
struct FakeWaits {
  Clock::time_point at = Clock::now();
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
  // The returned functions hold a pointer to this object, so it must outlive them and must not be
  // moved while they are in use.
  Waits waits() {
    return Waits{[this] { return at; },
                 [this](std::chrono::milliseconds d) {
                   sleeps.push_back(d);
                   // Time moves before the hook runs, so a hook sees the clock as it stands after
                   // the sleep and may push it further, as the budget test does.
                   at += d;
                   if (on_sleep) on_sleep();
                 }};
  }
};

using Vars = std::map<std::string, std::optional<std::string>>;

struct Env {
  // Members are built in this order: the files first, then the scope that points the reader at
  // them, then the environment. They are undone in reverse.
  FakeProc proc;
  jiv::machine::testing::ProcRootScope proc_root{proc.root};
  t::EnvScope scope;
  explicit Env(std::map<std::string, std::optional<std::string>> extra = {})
      : scope([&] {
          std::map<std::string, std::optional<std::string>> v{
              {"JIV_AGENT_SELF", "agent-1"},
              {"JIV_SPAWN_GATE", std::nullopt},
              {"JIV_ROUTE_PROVIDER", std::nullopt},
              {"JIV_NODE", std::nullopt},
              {"JIV_MACHINE_BRAKE", (t::tree() / "brake.json").string()},
              {"CI", "1"},
              {"PATH", "/usr/bin:/bin"}};
          // An entry in extra replaces the default of the same name, nullopt included. That is how
          // a test drops agent-1 and acts as the operator.
          for (auto& [k, x] : extra) v[k] = x;
          return v;
        }()) {}
};

// The variable is read on each call and must be set by then, as a path cannot be built from a null
// pointer. Env does not set it.
fs::path registry() { return fs::path(std::getenv("JIV_AGENTS_HOME")) / "registry.json"; }

// The substrate decides what an admitted guard holds: a pane spawn keeps the gate mutex, a
// headless one gets a worker claim instead.
GateInput input(std::string name, std::string substrate = "pane") {
  GateInput in;
  in.name = std::move(name);
  in.substrate = std::move(substrate);
  return in;
}

Decision gate(GateInput in, FakeWaits& w) {
  auto waits = w.waits();
  return decide_gate_with(t::tree(), registry(), std::move(in), waits);
}

// The result points into d, so d has to outlive it; that is why tests keep the decision in a
// variable or read a field within the same statement. An admitted decision records a failure and
// yields an empty refusal, so the test goes on without following a null pointer.
const Refusal& refused(const Decision& d) {
  static const Refusal none;
  auto* r = std::get_if<Refusal>(&d);
  EXPECT_NE(r, nullptr) << "the gate admitted";
  return r ? *r : none;
}

std::string receipt_reason(const Refusal& r) {
  return r.receipt && r.receipt->contains("reason") ? (*r.receipt)["reason"].get<std::string>() : "";
}

// Holds a claim under another holder, alive because this test process holds it.
void hold(const std::string& key, const std::string& holder, Json meta = Json::object()) {
  claims::AcquireOpts o;
  // Ten minutes in milliseconds, long enough that the claim does not lapse during a test, since
  // queue waits pass on the fake clock.
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  o.metadata = std::move(meta);
  // ASSERT_TRUE returns from this helper alone, so after a failure the calling test still runs on,
  // marked as failed.
  ASSERT_TRUE(claims::acquire(key, holder, o).acquired()) << key;
}

std::optional<claims::ClaimRecord> claim(const std::string& key) {
  return claims::status(key, claims_root::global_claims_root()).second;
}

TEST(SpawnGate, VerdictLines) {
  struct Case {
    Refusal r;
    std::string line;
  };
  // The name after "refused on" comes from axis or held_on when one is given and otherwise repeats
  // the reason; with neither it is "unknown". Plain values follow as key=value, while objects and
  // arrays, such as sample and list, are left out. The remedy gets its own ending after a
  // semicolon, and an empty remedy adds nothing.
  const Case cases[] = {
      {Refusal::with_receipt(82, std::nullopt)
           .ev("reason", "fleet-stop")
           .ev("generation", 3)
           .ev("detail", "drill")
           .ev("sample", Json::object()),
       "spawn-gate: refused on fleet-stop (fleet-stop, exit 82): generation=3, detail=drill"},
      {Refusal::with_receipt(89, Json{{"status", "refused"}, {"reason", "review_session"}, {"remedy", "do x"}})
           .ev("axis", "review"),
       "spawn-gate: refused on review (review_session, exit 89); remedy: do x"},
      {Refusal::with_receipt(77, Json{{"status", "refused"},
                                      {"reason", "ram_floor"},
                                      {"available_gb", 3.5},
                                      {"ok", true},
                                      {"list", Json::array()},
                                      {"remedy", ""}}),
       "spawn-gate: refused on ram_floor (ram_floor, exit 77): available_gb=3.5, ok=true"},
      {Refusal::with_receipt(75, Json{{"held_on", "gate_mutex"}, {"reason", "gate_mutex_busy"}}),
       "spawn-gate: refused on gate_mutex (gate_mutex_busy, exit 75)"},
      {Refusal::with_receipt(84, std::nullopt), "spawn-gate: refused on unknown (unknown, exit 84)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_line(c.r), c.line);
  auto f = gate_fault_refusal(std::nullopt, "lane_count_unavailable", "boom");
  EXPECT_EQ(f.exit_code, 78);
  EXPECT_EQ(json_text::compact_dumps(*f.receipt),
            R"({"status":"refused","reason":"lane_count_unavailable","provider":null,"error":"boom"})");
  // Setting a key again overwrites the value but keeps its first place, so a stays ahead of b.
  auto again = Refusal::with_receipt(1, std::nullopt).ev("a", 1).ev("b", 2).ev("a", 3);
  EXPECT_EQ(json_text::compact_dumps(again.event), R"({"a":3,"b":2})");
}

TEST(SpawnGate, RefusalArgvKeepsNoPromptOrSecret) {
  const std::string prompt(70000, 'p');
  auto out = refusal_argv({"spawn", "--message", prompt, "--api-key", "sk-1", "--token=abc", "GITHUB_TOKEN=ghp_x",
                           "--name", "w", "plain=value"});
  // Secrets are caught in three shapes: the argument after a secret flag, flag=value, and
  // NAME=value. In the last two the name stays readable. Long text keeps its first 200 bytes and
  // states the rest, 70000 - 200 = 69800. An ordinary pair such as plain=value is left alone.
  const std::vector<std::string> want{"spawn",
                                      "--message",
                                      std::string(200, 'p') + "...[69800 more bytes]",
                                      "--api-key",
                                      "[redacted]",
                                      "--token=[redacted]",
                                      "GITHUB_TOKEN=[redacted]",
                                      "--name",
                                      "w",
                                      "plain=value"};
  EXPECT_EQ(out, want);
  // A cut never splits a character.
  auto cut = refusal_argv({std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b')})[0];
  // The two-byte character fills bytes 200 and 201, so a cut at 200 would keep half of it. The cut
  // moves back to 199 instead.
  EXPECT_EQ(cut.rfind(std::string(199, 'a') + "...[", 0), 0u);
}

TEST(SpawnGate, BypassOnlyForTheOperator) {
  struct Case {
    std::optional<std::string> gate_env, agent;
    bool empty_guard;  // admitted at once with nothing held
  };
  // The switch works for the exact text "0" and nothing looser: "00", "false" and an empty value
  // leave the gate on. An empty agent name counts as no agent, but a real one cancels the bypass.
  const Case cases[] = {
      {"0", std::nullopt, true},      {"0", "", true},         {"00", std::nullopt, false}, {"", std::nullopt, false},
      {"false", std::nullopt, false}, {"0", "agent-1", false},
  };
  for (const auto& c : cases) {
    Env e(Vars{{"JIV_SPAWN_GATE", c.gate_env}, {"JIV_AGENT_SELF", c.agent}});
    EXPECT_EQ(operator_bypass(), c.empty_guard);
    FakeWaits w;
    auto d = gate(input("b", "headless"), w);
    auto* g = std::get_if<GateGuard>(&d);
    ASSERT_NE(g, nullptr);
    // Any gate that is not bypassed takes the worker slot of a headless spawn.
    EXPECT_EQ(!g->worker_claim.has_value(), c.empty_guard);
    // A bypassed guard carries no claims root, as it has no claim to give back. The guard dies
    // before the Env at the end of each pass, so a slot taken for "b" is free again for the next
    // case.
    EXPECT_EQ(!g->claims_root.has_value(), c.empty_guard);
  }
}

TEST(SpawnGate, BypassAndRefusalsAreJournaled) {
  auto journal = registry().parent_path() / "events.jsonl";
  {
    Env e(Vars{{"JIV_SPAWN_GATE", "0"}, {"JIV_AGENT_SELF", std::nullopt}});
    FakeWaits w;
    // This goes through run_gate_with, since the journal entries are what is being checked. The
    // block ends the operator's environment before the agent's Env below is set up.
    ASSERT_TRUE(std::holds_alternative<GateGuard>(run_gate_with(t::tree(), registry(), input("op"), w.waits())));
  }
  auto escapes = event_store::journal_text(journal, {"gate_escape"});
  EXPECT_NE(escapes.find(R"("reason":"spawn-cap")"), std::string::npos) << escapes;
  EXPECT_NE(escapes.find(R"("name":"op")"), std::string::npos) << escapes;

  // The daemon's newest machine sample, kept in the store, is stamped on the refusal.
  ASSERT_TRUE(event_store::append_envelope(
      journal, R"({"ts":"2026-01-01T00:00:00Z","type":"machine_sample","source":"test","data":{"sample_id":"ms-7",)"
               R"("verdict":"calm","busy_fraction":0.25}})"));
  Env e;
  auto in = input("rev");
  in.seed = "/review it";
  FakeWaits w;
  auto d = run_gate_with(t::tree(), registry(), std::move(in), w.waits());
  const auto& r = refused(d);
  ASSERT_TRUE(r.event["sample"].is_object());
  // The journaled sample_id appears as id on the refusal, while verdict and busy_fraction keep
  // their names.
  EXPECT_EQ(r.event["sample"]["id"], "ms-7");
  EXPECT_EQ(r.event["sample"]["verdict"], "calm");
  EXPECT_EQ(r.event["sample"]["busy_fraction"], 0.25);
  auto refusals = event_store::journal_text(journal, {"agent_spawn_refused"});
  EXPECT_NE(refusals.find(R"("exit_code":89)"), std::string::npos) << refusals;
  EXPECT_NE(refusals.find("spawn-gate: refused on review (review_session, exit 89)"), std::string::npos);
  EXPECT_NE(refusals.find(R"("source":"spawn-gate")"), std::string::npos);
}

TEST(SpawnGate, AnAgentBypassStillMeetsTheMutex) {
  Env e(Vars{{"JIV_SPAWN_GATE", "0"}});
  hold("gate:spawn", "spawn-gate:1:other");
  auto in = input("x");
  // Without this the call would queue for the held mutex and end in exit 75; with it the refusal
  // is immediate and the code is 76.
  in.no_wait = true;
  FakeWaits w;
  auto d = gate(std::move(in), w);
  EXPECT_EQ(refused(d).exit_code, 76);
  EXPECT_EQ(receipt_reason(refused(d)), "no_wait_mutex_held");
}

TEST(SpawnGate, FixedChecksInOrder) {
  const auto now = std::to_string(std::time(nullptr));
  struct Case {
    std::string stop_file, brake_file;
    std::optional<std::string> agent, seed, phase;
    int code;  // 0 admitted
    std::string event_reason;
  };
  // Each row sets off at most one check. A stopped fleet and a live brake bind agents but not the
  // operator, whereas a /review seed is refused for both, wherever it stands in the text. A stop
  // whose holds list names just "tests" lets this spawn through, and a stop file that cannot be
  // parsed refuses with 83 instead of being ignored. A brake whose until_epoch equals the present
  // second is already over, so that case stays true as time moves on.
  const Case cases[] = {
      {R"({"version":1,"state":"stopped","generation":7,"changed_at":"","changed_by":"","reason":"drill"})", "", "a", std::nullopt, std::nullopt, 82, "fleet-stop"},
      {R"({"version":1,"state":"stopped","generation":0,"changed_at":"","changed_by":"","reason":"","holds":["tests"]})", "", "a", std::nullopt, std::nullopt, 0, ""},
      {"{broken", "", "a", std::nullopt, std::nullopt, 83, "fleet-stop-unavailable"},
      {R"({"version":1,"state":"stopped","generation":0,"changed_at":"","changed_by":"","reason":""})", "", std::nullopt, std::nullopt, std::nullopt, 0, ""},  // operator: no stop
      {"", R"({"until_epoch":)" + std::to_string(std::time(nullptr) + 60) + "}", "a", std::nullopt, std::nullopt, 82,
       "machine-runaway"},
      {"", R"({"until_epoch":)" + now + "}", "a", std::nullopt, std::nullopt, 0, ""},
      {"", R"({"until_epoch":)" + std::to_string(std::time(nullptr) + 60) + "}", std::nullopt, std::nullopt,
       std::nullopt, 0, ""},
      {"", "", std::nullopt, "/review the diff", "execute", 89, ""},
      {"", "", "a", "please /review", "review", 89, ""},
      {"", "", "a", "/jiv:do node", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    Env e(Vars{{"JIV_AGENT_SELF", c.agent}});
    auto stop = fs::path(std::getenv("JIV_AGENTS_HOME")) / "fleet-stop.json";
    // The cases share one tree, so a stop or brake file left by the previous case would decide
    // this one.
    fs::remove(stop);
    fs::remove(t::tree() / "brake.json");
    if (!c.stop_file.empty()) t::write_file(stop, c.stop_file);
    if (!c.brake_file.empty()) t::write_file(t::tree() / "brake.json", c.brake_file);
    auto in = input("f");
    in.seed = c.seed;
    in.session_phase = c.phase;
    FakeWaits w;
    auto d = gate(std::move(in), w);
    if (c.code == 0) {
      EXPECT_TRUE(std::holds_alternative<GateGuard>(d)) << c.stop_file << c.brake_file << c.seed.value_or("");
      continue;
    }
    const auto& r = refused(d);
    EXPECT_EQ(r.exit_code, c.code) << c.stop_file << c.brake_file;
    // Stop and brake refusals carry their reason in the event and have no receipt. The review rows
    // leave event_reason empty and are checked by exit code alone.
    if (!c.event_reason.empty()) {
      EXPECT_EQ(r.event["reason"], c.event_reason);
      EXPECT_FALSE(r.receipt.has_value());
    }
  }
}

TEST(SpawnGate, AdmissionLeavesTheRightClaimsHeld) {
  Env e;
  FakeWaits w;
  {
    auto d = gate(input("pane-1"), w);
    auto& g = std::get<GateGuard>(d);
    ASSERT_TRUE(g.gate_claim);
    EXPECT_EQ(g.gate_claim->key, "gate:spawn");
    EXPECT_EQ(g.gate_claim->holder, "spawn-gate:" + std::to_string(::getpid()) + ":pane-1");
    EXPECT_FALSE(g.worker_claim);
    EXPECT_TRUE(claim("gate:spawn"));
    g.release();
    // The second release must do nothing, as a caller may release by hand and the guard still
    // releases when it is destroyed.
    g.release();
    EXPECT_FALSE(claim("gate:spawn"));
  }
  auto in = input("hl-1", "headless");
  in.route_provider = "openai";
  auto d = gate(std::move(in), w);
  auto& g = std::get<GateGuard>(d);
  // For a headless spawn the mutex is already given back when the decision returns, and the worker
  // claim marks the slot from then on.
  EXPECT_FALSE(g.gate_claim);
  ASSERT_TRUE(g.worker_claim);
  EXPECT_FALSE(claim("gate:spawn"));
  auto rec = claim("worker:hl-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->metadata["model_provider"], "openai");
  // The slot claim lasts 14400000 ms, which is four hours.
  EXPECT_EQ(rec->expires_at.value_or(0) - rec->acquired_at, 14400000);
  { auto moved = std::move(g); }  // dropping the guard releases the slot
  // The emptied g is still alive here, so the claim can be gone only because ownership moved and
  // the new owner let it go.
  EXPECT_FALSE(claim("worker:hl-1"));
}

TEST(SpawnGate, RamFloorAndSwapPressure) {
  struct Case {
    double available_gb;
    std::uint64_t swap_total_kb, swap_free_kb, swapin_pages;
    int code;
    std::string reason;
  };
  // A page is 4 KiB on this machine: 256 pages in the second are 1 MiB/s.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Derived from the real page size so that the cases keep their rates on other machines: 256
  // pages at 4096 bytes, but 64 at 16384.
  const std::uint64_t mib_pages = 1048576 / page;
  // The two limits lean opposite ways. Memory exactly at the 4.0 floor is admitted, while swap at
  // exactly 90% with exactly 1 MiB/s is refused. High swap use alone is not enough; pages must be
  // coming in as well.
  const Case cases[] = {
      {3.9, 0, 0, 0, 77, "ram_floor"},
      {4.0, 0, 0, 0, 0, ""},
      {8.0, 1000, 100, mib_pages, 77, "swap_pressure"},  // 90% and exactly 1 MiB/s
      {8.0, 1000, 50, mib_pages / 2, 0, ""},             // 95% but 0.5 MiB/s
      {8.0, 1000, 101, mib_pages * 4, 0, ""},            // 89.9%: not sampled
      {3.0, 1000, 0, mib_pages * 4, 77, "ram_floor"},    // both: the floor first
  };
  for (const auto& c : cases) {
    Env e;
    e.proc.meminfo(c.available_gb, c.swap_total_kb, c.swap_free_kb);
    FakeWaits w;
    // pswpin is a running counter, so the rate is the difference between two readings. The file
    // starts at 0 and the hook raises it during the sleep between them.
    w.on_sleep = [&] { t::write_file(e.proc.root / "vmstat", "pswpin " + std::to_string(c.swapin_pages) + "\n"); };
    auto d = gate(input("m"), w);
    if (c.code == 0) {
      EXPECT_TRUE(std::holds_alternative<GateGuard>(d)) << c.available_gb << " " << c.swap_free_kb;
      continue;
    }
    const auto& r = refused(d);
    EXPECT_EQ(r.exit_code, 77);
    EXPECT_EQ(receipt_reason(r), c.reason);
    // The floor must stay a float in the receipt even when it is a whole number such as 4.0.
    EXPECT_TRUE((*r.receipt)["min_free_gb"].is_number_float());
  }
}

TEST(SpawnGate, CpuHoldNeedsTwoAdmitsInARow) {
  Env e;
  e.proc.load(1.9);  // 95% of two cores
  {
    auto in = input("c");
    in.no_wait = true;
    FakeWaits w;
    auto d = gate(std::move(in), w);
    const auto& r = refused(d);
    EXPECT_EQ(r.exit_code, 79);
    EXPECT_EQ(receipt_reason(r), "fleet_cpu_share");
    EXPECT_EQ(r.event["axis"], "cpu");
    EXPECT_EQ((*r.receipt)["axes_read"]["cpu"], "hold");
    // A refusal must give the mutex back, or the next spawn would find the gate shut.
    EXPECT_FALSE(claim("gate:spawn"));
  }
  FakeWaits w;
  int passes = 0;
  w.on_sleep = [&] {
    // The load falls during the second sleep, so the first two readings are high and the later
    // ones low. One low reading must not admit, which guards against a brief dip.
    if (++passes == 2) e.proc.load(0.2);
  };
  auto d = gate(input("c"), w);
  ASSERT_TRUE(std::holds_alternative<GateGuard>(d));
  // hold, hold, admit (streak 1), admit (streak 2): three 15 s waits.
  ASSERT_EQ(w.sleeps.size(), 3u);
  for (auto s : w.sleeps) EXPECT_EQ(s, std::chrono::seconds(15));
}

TEST(SpawnGate, UnreadableInstrumentIsReadThreeTimes) {
  Env e;
  fs::remove(e.proc.root / "stat");
  FakeWaits w;
  // Without /proc/stat the front end is the instrument, and it is not installed.
  t::EnvScope py("JIV_PY", (t::tree() / "no-such-jiv-py").string());
  auto d = gate(input("u"), w);
  const auto& r = refused(d);
  EXPECT_EQ(r.exit_code, 79);
  EXPECT_EQ(receipt_reason(r), "cpu_instrument_unreadable");
  EXPECT_EQ((*r.receipt)["samples"], 3);
  EXPECT_TRUE((*r.receipt)["share_low"].is_null());
  // Three samples need just two pauses, as there is no point in waiting after the last one. None
  // of them gave a share, hence the null share_low above.
  ASSERT_EQ(w.sleeps.size(), 2u);
  EXPECT_EQ(w.sleeps[0], std::chrono::seconds(5));
}

TEST(SpawnGate, ProbeVerdictsFromAnOutsideProbe) {
  struct Case {
    std::string verdict;
    int code;
  };
  // The match is case-sensitive: "HOLD" is not a known verdict, so it counts as an unreadable
  // instrument rather than a hold to wait out. The fake machine is idle and would be admitted on
  // its own load, so the refusal also shows that the probe on PATH was asked.
  const Case cases[] = {{"HOLD", 79}, {"admit", 0}};
  for (const auto& c : cases) {
    auto bin = t::tree() / ("bin-" + c.verdict);
    // The script ends with status 1, yet its "admit" is still accepted, so the printed verdict
    // counts and not the exit status.
    t::write_file(bin / "jiv-footprint-cause", "#!/bin/sh\nread x\necho '{\"admission\":{\"verdict\":\"" + c.verdict +
                                                   "\",\"axis\":\"fleet_cpu_share\",\"reason\":\"r\"}}'\nexit 1\n");
    fs::permissions(bin / "jiv-footprint-cause", fs::perms::owner_all);
    Env e(Vars{{"PATH", bin.string() + ":/usr/bin:/bin"}});
    FakeWaits w;
    auto d = gate(input("p"), w);
    if (c.code == 0) {
      EXPECT_TRUE(std::holds_alternative<GateGuard>(d));
    } else {
      EXPECT_EQ(refused(d).exit_code, 79);
      EXPECT_EQ(receipt_reason(refused(d)), "cpu_instrument_unreadable");
      EXPECT_TRUE(w.sleeps.empty());  // an unknown verdict refuses at once
    }
  }
}

TEST(SpawnGate, FullSlotsRefuseOrTimeOut) {
  Env e;
  // Three live worker claims fill the cap of three that applies when no config sets another.
  for (const char* n : {"w1", "w2", "w3"}) hold(std::string("worker:") + n, std::string("other:") + n);
  {
    auto in = input("s");
    in.no_wait = true;
    FakeWaits w;
    auto d = gate(std::move(in), w);
    const auto& r = refused(d);
    EXPECT_EQ(r.exit_code, 76);
    EXPECT_EQ(receipt_reason(r), "no_wait");
    EXPECT_EQ((*r.receipt)["count"], 3);
    EXPECT_EQ(json_text::compact_dumps((*r.receipt)["slot_rows"]), R"(["w1","w2","w3"])");
    EXPECT_EQ((*r.receipt)["axes_read"]["slots"], "3/3 queued");
  }
  // A new FakeWaits starts with an empty list of sleeps, which the exact count below relies on.
  FakeWaits w;
  auto d = gate(input("s"), w);
  const auto& r = refused(d);
  EXPECT_EQ(r.exit_code, 75);
  EXPECT_EQ(receipt_reason(r), "queue_timeout");
  EXPECT_EQ((*r.receipt)["axis"], "max_live");
  // After 299 sleeps the age is 598 s and the spawn still waits; the 300th brings it to 600 s and
  // ends the queue.
  EXPECT_EQ(w.sleeps.size(), 300u);  // 2 s re-reads until the age passes 599 s
  EXPECT_FALSE(claim("gate:spawn"));
}

TEST(SpawnGate, OwnReservationCountsOnce) {
  Env e;
  hold("worker:w1", "other:w1");
  hold("worker:w2", "other:w2");
  // With this claim the store holds three workers, equal to the cap. It bears the name of the
  // spawn being asked for, so it must be left out of the count, giving 2 of 3. no_wait turns a
  // miscount into a refusal at once.
  hold("worker:mine", "reserve:1", Json{{"model_provider", "zai"}, {"reserved_by", "reserve:1"}});
  FakeWaits w;
  auto in = input("mine");
  in.no_wait = true;
  auto d = gate(std::move(in), w);
  ASSERT_TRUE(std::holds_alternative<GateGuard>(d));
}

TEST(SpawnGate, HeldMutexIsWaitedForNeverSkipped) {
  Env e;
  hold("gate:spawn", "spawn-gate:1:other");
  FakeWaits w;
  auto d = gate(input("m"), w);
  const auto& r = refused(d);
  EXPECT_EQ(r.exit_code, 75);
  EXPECT_EQ(receipt_reason(r), "gate_mutex_busy");
  EXPECT_EQ((*r.receipt)["axis"], "gate_mutex");
  // The other holder's claim must survive the timeout. It carries this very process id, so
  // ownership has to go by the holder text and not by the pid.
  EXPECT_EQ(claim("gate:spawn")->holder, "spawn-gate:1:other");
}

TEST(SpawnGate, UnusableClaimStoreRefuses) {
  auto file = t::tree() / "not-a-dir";
  // A regular file stands where the claims directory should be, so no claim can be written. The
  // gate must then refuse rather than admit without its mutex.
  t::write_file(file, "x");
  Env e(Vars{{"JIV_CLAIMS_ROOT", file.string()}});
  FakeWaits w;
  auto d = gate(input("s"), w);
  const auto& r = refused(d);
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_EQ(receipt_reason(r), "gate_mutex_unavailable");
}

TEST(SpawnGate, ProviderLaneCapHoldsEvenWhenForced) {
  Env e(Vars{{"JIV_CONFIG", (t::tree() / "c.toml").string()}});
  t::write_file(t::tree() / "c.toml", "[agents.provider_limits]\nzai = 2\n");
  hold("worker:z1", "other:z1", Json{{"model_provider", "zai"}});
  // This worker belongs to another provider name and must not be charged to the zai lane.
  hold("worker:u1", "other:u1", Json{{"model_provider", "__uncapped__"}});
  auto zai = [](bool force) {
    auto in = input("z", "headless");
    in.route_provider = "zai";
    in.force = force;
    in.no_wait = true;
    return in;
  };
  FakeWaits w;
  {
    auto d = gate(zai(false), w);
    // The guard dies with this block and returns the worker slot it took. Otherwise that slot
    // would be a further zai lane in the counts below.
    ASSERT_TRUE(std::holds_alternative<GateGuard>(d));  // one of two zai lanes in use
  }
  hold("worker:z2", "other:z2", Json{{"model_provider", "zai"}});
  // Now z1 and z2 fill the cap of two. Force gives the same refusal and the same count, so it does
  // not lift a provider cap.
  for (bool force : {false, true}) {
    auto d = gate(zai(force), w);
    const auto& r = refused(d);
    EXPECT_EQ(r.exit_code, 78);
    EXPECT_EQ(receipt_reason(r), "provider_cap");
    EXPECT_EQ((*r.receipt)["count"], 2);
    EXPECT_EQ(json_text::compact_dumps((*r.receipt)["reserved"][0]["name"]), R"("z1")");
  }
}

TEST(SpawnGate, CountOutrunningItsBudgetRefuses) {
  Env e;
  e.proc.meminfo(8.0, 1000, 0);  // full swap: the swap-in sample sleeps one second
  FakeWaits w;
  // The sleep itself adds one second and the hook 300 more, so the clock jumps 301 s while the
  // gate holds its mutex. The admission is dropped and the mutex released, as checked below.
  w.on_sleep = [&] { w.at += std::chrono::seconds(300); };
  auto d = gate(input("slow"), w);
  const auto& r = refused(d);
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_EQ(receipt_reason(r), "gate_mutex_unavailable");
  EXPECT_FALSE(claim("gate:spawn"));
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

state::RegistryEntry live_row(const std::string& name, const std::string& session) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = session;
  // The pid of this test process makes the row count as a running agent.
  r.pid = static_cast<std::uint32_t>(::getpid());
  return r;
}

void put_rows(const std::vector<state::RegistryEntry>& rows) {
  // The whole agent list is replaced, so callers pass the full set each time and not just the new
  // row.
  auto done = state::update_registry(registry(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

TEST(SpawnGate, LeadShareRefusesUnlessTheSpawnSucceedsItsCaller) {
  const fs::path cfg = t::tree() / "cfg.toml";
  t::write_file(cfg, "[agents]\nmax_live = 10\n");
  Env e(Vars{{"JIV_CONFIG", cfg.string()}, {"JIV_AGENT_SELF", "ada"}});
  std::vector<state::RegistryEntry> rows;
  for (const char* n : {"ada", "bob", "cy"}) {
    auto lead = live_row(n, std::string("sess-") + n);
    // The role level and scope are what make these three rows leads; worker rows leave both unset.
    lead.role_level = 1;
    lead.role_scope = std::string("ep-") + n;
    rows.push_back(lead);
  }
  auto worker = [](const std::string& name) {
    auto w = live_row(name, "hs-" + name);
    // This matches ada's harness_session_id, which is how the worker is charged to her share.
    w.spawned_by_session = "sess-ada";
    return w;
  };
  rows.push_back(worker("w1"));
  rows.push_back(worker("w2"));
  put_rows(rows);
  auto ask = [](std::optional<std::string> scope) {
    auto in = input("next");
    in.no_wait = true;
    in.caller_session = "sess-ada";
    in.succession_scope = std::move(scope);
    FakeWaits w;
    // The decision is returned by value, and each admitted one below is a temporary. Its guard
    // goes at the end of the statement and frees the mutex for the next call.
    return gate(std::move(in), w);
  };
  // Cap 10 over three leads is a share of 3: two held admit, three refuse.
  EXPECT_TRUE(std::holds_alternative<GateGuard>(ask(std::nullopt)));
  rows.push_back(worker("w3"));
  put_rows(rows);
  {
    auto d = ask(std::nullopt);
    const auto& r = refused(d);
    EXPECT_EQ(r.exit_code, 80);
    // The share is 10 / 3 rounded down to 3. With w3 added ada holds 3, so the next spawn would
    // exceed it.
    EXPECT_EQ(r.event["reason"], "lead_share");
    EXPECT_EQ(r.event["share"], 3);
    EXPECT_FALSE(claim("gate:spawn"));
  }
  // A succession that replaces the caller is not charged to its share.
  EXPECT_TRUE(std::holds_alternative<GateGuard>(ask(std::string("ep-ada"))));
  // One that replaces nobody is.
  EXPECT_EQ(refused(ask(std::string("ep-bob"))).exit_code, 80);
}

TEST(SpawnGate, SchemaAndQuotaLocksStopOperatorSpawnsToo) {
  const fs::path state = t::tree() / "runtime.json";
  Env e(Vars{{"JIV_AGENT_SELF", std::nullopt}, {"JIV_RUNTIME_STATE_PATH", state.string()}});
  const double now = static_cast<double>(std::time(nullptr));
  // The lock is filed under the account name "work" and runs for another 600 seconds.
  t::write_file(state, json_text::compact_dumps(Json{
                           {"provider_health", {{"work", {{"rate_limited_until", now + 600}, {"last_error_at", now}}}}}}));
  FakeWaits w;
  auto in = input("op");
  in.account = "work";
  in.route_provider = "openai";
  {
    // The input is passed by copy, so the same one can be used again after the account is changed.
    auto d = gate(in, w);
    EXPECT_EQ(refused(d).exit_code, 78);
    EXPECT_EQ(receipt_reason(refused(d)), "provider_quota_lock");
  }
  in.account = "default";
  // No lock is filed under "default", so the same provider is admitted at the same moment. The
  // lock therefore follows the account.
  EXPECT_TRUE(std::holds_alternative<GateGuard>(gate(in, w)));
  ASSERT_TRUE(registry_store::read(registry()));
  {
    auto tx = registry_store::begin(registry());
    ASSERT_TRUE(tx);
    Json doc = tx->document();
    // Edits the stored document directly to look like one written by a newer build that demands a
    // newer writer. The commit consumes the transaction, hence the move.
    doc["schema_version"] = 39;
    doc["min_writer_version"] = 41;
    ASSERT_TRUE(std::move(*tx).commit(doc));
  }
  auto d = gate(in, w);
  // The account is still "default", which was admitted a moment ago, so the schema change alone
  // causes this refusal, and it applies to the operator too.
  EXPECT_EQ(refused(d).exit_code, 81);
  EXPECT_EQ(receipt_reason(refused(d)), "registry_schema");
}

}  // namespace
}  // namespace jiv::spawn_gate
