/*
 * Runs the built jiv-agents binary as a child process and checks its exit code, its printed answer
 * and the claims it leaves in the store. A test prepares a Machine, turns it into run options with
 * a payload on stdin, and parses stdout through answer(). Claims are then read or planted directly
 * from the test process, which works because both sides use the same store. Many payloads name the
 * test process as holder, so an admitted claim still has a living owner after the child has
 * exited.
 */
#include "spawn/gate/spawn_gate_verb.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "spawn/gate/testing/real_machine.h"

// POSIX leaves this declaration to the program; start_sleeper passes it on so the child inherits
// the test's environment.
extern char** environ;

namespace jiv::spawn_gate_verb {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// What these agents' gates read is the real machine; only the gate's own inputs
// are fixed: an outside CPU instrument that admits, and the memory floor.
struct Machine {
  fs::path bin;
  // The floor is part of the file name, so two machines in one test keep separate settings: 0.001
  // gives config-0.001000.toml.
  fs::path config;
};

Machine machine(double floor_gb) {
  Machine m{t::tree() / "bin", t::tree() / ("config-" + std::to_string(floor_gb) + ".toml")};
  spawn_gate::testing::footprint_answers(m.bin, "admit");
  spawn_gate::testing::memory_limits(m.config, floor_gb, 0);
  return m;
}

// A floor no machine falls under, and one no machine reaches.
constexpr double kTinyFloorGb = 0.001;
constexpr double kHugeFloorGb = 1e6;

t::RunOptions options(const Machine& m, Json payload) {
  t::RunOptions o;
  o.env = {{"JIV_AGENT_SELF", "agent-1"},
           {"CI", "1"},
           {"PATH", m.bin.string() + ":/usr/bin:/bin"},
           {"JIV_CONFIG", m.config.string()},
           {"JIV_SPAWN_GATE", std::nullopt}};
  o.input = json_text::compact_dumps(payload);
  return o;
}

// No hold member is set, so an admission keeps its claims unless the test adds hold = false
// itself.
Json gate_payload(const std::string& name, std::int64_t holder, const std::string& substrate, bool no_wait) {
  return Json{{"mode", "gate"}, {"holder_pid", holder}, {"name", name}, {"substrate", substrate}, {"no_wait", no_wait}};
}

// Expects exit code 0 for refusals too, since the verb reports those inside the JSON. Output that
// does not parse fails the test and yields an empty object, so the caller's checks can go on
// without dereferencing a missing value.
Json answer(const t::ProcResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto v = json_text::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : Json::object();
}

// Gives a test a live pid that it can end at will. The caller has to kill and reap it; otherwise
// it ends by itself after 60 seconds.
pid_t start_sleeper() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// Counts the store's rows by their "worker:" prefix, so planted claims and reservations count
// along with admitted ones. A store that cannot be read counts as 0.
std::size_t worker_claims() {
  auto rows = claim_store::records_db(claims_root::global_claims_root(), std::string_view("worker:"), false);
  return rows ? rows->size() : 0;
}

// Each bad request must exit 1, explain itself on stderr and leave stdout empty, so a caller never
// mistakes an error for an answer. "[1]" is valid JSON but no object, hence it reports mode None
// rather than a parse error.
TEST(SpawnGateVerb, RequestErrors) {
  struct Case {
    std::string input;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {R"({"mode":"lanes"})", 1, "spawn-gate: unknown mode Some(\"lanes\"); want \"gate\" or \"probe\"\n"},
      {"{}", 1, "spawn-gate: unknown mode None; want \"gate\" or \"probe\"\n"},
      {"[1]", 1, "spawn-gate: unknown mode None; want \"gate\" or \"probe\"\n"},
      {"{nope", 1, "spawn-gate: unparseable request payload: "},
  };
  auto proc = machine(kTinyFloorGb);
  for (const auto& c : cases) {
    auto o = options(proc, Json::object());
    // Replaces the serialized payload with raw text, the only way to send something that is not
    // JSON.
    o.input = c.input;
    // The extra word shows that a first word other than "reserve" does not change how the request
    // is handled.
    auto r = t::run({t::bin("jiv-agents").string(), "spawn-gate", "extra-word"}, o);
    EXPECT_EQ(r.exit_code, c.code) << c.input;
    // Compares only the expected prefix, because the parser's own wording follows the last case's
    // message.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
  }
}

TEST(SpawnGateVerb, AProbeIsAnsweredOnOneLineWhateverItsVerdict) {
  for (double floor : {kTinyFloorGb, kHugeFloorGb}) {
    auto o = options(machine(floor), Json{{"mode", "probe"}});
    auto r = t::run({t::bin("jiv-agents").string(), "spawn-gate", "extra-word"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first newline must also be the last character, which proves there is exactly one line.
    // Empty output fails as well, or at least cannot match a parsed answer below.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto a = answer(r);
    EXPECT_EQ(a["verdict"], floor == kTinyFloorGb ? "accepted" : "refused") << a;
    EXPECT_TRUE(a["lanes"].is_object()) << a;
    EXPECT_TRUE(a["rows"].is_array()) << a;
    if (floor == kHugeFloorGb) {
      EXPECT_EQ(a["reason"], "ram_floor") << a;
    }
  }
  // A probe takes no claim.
  EXPECT_EQ(worker_claims(), 0u);
  // The worker slot and the spawn mutex are separate claims, so both are checked.
  EXPECT_FALSE(claims::status("gate:spawn", claims_root::global_claims_root()).second);
}

TEST(SpawnGateVerb, HolderPidMustBeAProcessTheStoreCanHold) {
  auto proc = machine(kTinyFloorGb);
  // The values cover each way to fail: negative, fractional, text, below the minimum of 2, 2^32+1
  // (which would wrap to 1 in 32 bits) and 2^31, one above the largest accepted pid.
  for (Json holder : {Json(-1), Json(12.5), Json("42"), Json(0), Json(1), Json(4294967297ll), Json(2147483648ll)}) {
    Json p{{"mode", "gate"}, {"holder_pid", holder}, {"name", "w"}};
    auto a = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"}, options(proc, p)));
    EXPECT_EQ(a["exit_code"], 87) << holder;
    EXPECT_EQ(a["receipt"]["reason"], "holder_pid_required");
  }
  EXPECT_EQ(worker_claims(), 0u);
}

// Checks the RAM refusal's code, reason and event sample first, then an admission that gives its
// claims back at once. Both use the same kind of payload, so the floor alone turns the refusal
// into an admission.
TEST(SpawnGateVerb, RefusalsCarryTheAxisExitCodes) {
  auto low = machine(kHugeFloorGb);
  auto a = answer(
      t::run({t::bin("jiv-agents").string(), "spawn-gate"}, options(low, gate_payload("w", ::getpid(), "pane", true))));
  EXPECT_EQ(a["status"], "refused");
  EXPECT_EQ(a["exit_code"], 77);
  EXPECT_EQ(a["receipt"]["reason"], "ram_floor");
  EXPECT_TRUE(a["event"]["sample"].is_object());
  auto ok = machine(kTinyFloorGb);
  auto release_at_once = gate_payload("w", ::getpid(), "pane", true);
  release_at_once["hold"] = false;
  a = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"}, options(ok, release_at_once)));
  // Comparing the whole text also pins the order of the members and the presence of the null ones.
  EXPECT_EQ(json_text::compact_dumps(a),
            R"({"status":"admitted","gate_key":null,"gate_holder":null,"worker_key":null,"worker_holder":null})");
  EXPECT_FALSE(claims::status("gate:spawn", claims_root::global_claims_root()).second);
}

TEST(SpawnGateVerb, AnAgentsMadeUpProcIsNotWhatItsGateCounts) {
  // A /proc tree that says the machine has no memory left: what JIV_PROC_ROOT
  // once had the gate read.
  const auto fake = t::tree() / "proc";
  t::write_file(fake / "meminfo", "MemAvailable: 0 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  t::write_file(fake / "loadavg", "0.10 0.1 0.1 1/100 7\n");
  t::write_file(fake / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\n");
  t::write_file(fake / "vmstat", "pswpin 0\n");
  // The test takes its own reading of the real machine to scale the floors. With 16 GB available
  // the first floor is 0.16 GB: the real machine passes it, while the made-up tree's 0 kB would be
  // refused.
  const auto real = spawn_gate::testing::available_gb_now();
  ASSERT_TRUE(real && *real > 0);
  auto payload = gate_payload("w", ::getpid(), "pane", true);
  payload["hold"] = false;

  // A floor far under the machine's memory and far over the tree's: admitted.
  auto o = options(machine(*real / 100), payload);
  o.env["JIV_PROC_ROOT"] = fake.string();
  auto a = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"}, o));
  EXPECT_EQ(a["status"], "admitted") << a;

  // A floor over the machine's memory: refused on what the machine has.
  o = options(machine(kHugeFloorGb), payload);
  o.env["JIV_PROC_ROOT"] = fake.string();
  a = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"}, o));
  ASSERT_EQ(a["receipt"]["reason"], "ram_floor") << a;
  ASSERT_TRUE(a["receipt"]["available_gb"].is_number()) << a;
  // Available memory moves between the two readings, so a quarter of the first one is enough; a
  // figure taken from the made-up tree would be 0.
  EXPECT_GT(a["receipt"]["available_gb"].get<double>(), *real / 4) << a;
}

TEST(SpawnGateVerb, HeldMutexRefusesUntilItsHolderDies) {
  auto proc = machine(kTinyFloorGb);
  pid_t holder = start_sleeper();
  // The sleeper, not the test, is named as holder, so the mutex can later lose its owner while the
  // test lives on.
  auto first = answer(
      t::run({t::bin("jiv-agents").string(), "spawn-gate"}, options(proc, gate_payload("a", holder, "pane", true))));
  ASSERT_EQ(first["status"], "admitted") << first;
  EXPECT_EQ(first["gate_key"], "gate:spawn");
  EXPECT_EQ(first["gate_holder"], "spawn-gate:" + std::to_string(holder) + ":a");

  // With no_wait set the second gate answers at once with code 76 instead of waiting for the
  // mutex.
  auto second = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"},
                              options(proc, gate_payload("b", ::getpid(), "pane", true))));
  EXPECT_EQ(second["exit_code"], 76);
  EXPECT_EQ(second["receipt"]["reason"], "no_wait_mutex_held");

  ::kill(holder, SIGKILL);
  // A killed child stays a zombie, and its pid still exists, until it is reaped. Without this wait
  // the next gate could still find the holder's pid in use.
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Nobody released the first claim; the third gate is admitted only because the recorded holder
  // is gone.
  auto third = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"},
                             options(proc, gate_payload("c", ::getpid(), "pane", true))));
  EXPECT_EQ(third["status"], "admitted") << third;
  EXPECT_EQ(third["gate_holder"], "spawn-gate:" + std::to_string(::getpid()) + ":c");
}

// Sixteen gates race for one slot, which shows that counting and claiming happen as one step
// across processes: if two gates could count before either claimed, both would see the slot free.
TEST(SpawnGateVerb, SixteenParallelGatesTakeOnlyTheFreeSlot) {
  auto proc = machine(kTinyFloorGb);
  // Two of the three slots are taken, by claims this live test process holds.
  for (const char* n : {"worker:taken-1", "worker:taken-2"}) {
    claims::AcquireOpts o;
    o.ttl_ms = 600000;
    // The live test process is the holder, so the planted claims cannot be taken for abandoned
    // ones during the race; the ten-minute ttl outlasts it as well.
    o.pid = static_cast<std::int32_t>(::getpid());
    o.root = claims_root::global_claims_root();
    ASSERT_TRUE(claims::acquire(n, std::string("other:") + n, o).acquired());
  }
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates under them.
  std::vector<Json> answers(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto o = options(proc, gate_payload("par-" + std::to_string(i), ::getpid(), "headless", true));
      answers[i] = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"}, o));
    });
  for (auto& th : threads) th.join();
  int admitted = 0;
  for (const auto& a : answers) {
    if (a["status"] == "admitted") {
      ++admitted;
      EXPECT_TRUE(a["gate_key"].is_null());  // a headless admission keeps only its slot
      EXPECT_TRUE(a["worker_key"].is_string());
    } else {
      // A loser may have met the held mutex or a full count; the test accepts either, as long as
      // the code is 76.
      EXPECT_EQ(a["exit_code"], 76) << a;
    }
  }
  EXPECT_EQ(admitted, 1);
  // Two planted claims plus the single admitted one.
  EXPECT_EQ(worker_claims(), 3u);
}

// Adds a reservation and concurrent probes to the race. The reserved slot must go to par-0 alone
// and must not be counted twice once it is taken, while the probes must neither fail nor disturb
// the count.
TEST(SpawnGateVerb, ParallelGatesWithAReservationAndProbesKeepTheCap) {
  auto proc = machine(kTinyFloorGb);
  // Of the three slots one is taken by a live claim and one is reserved for par-0.
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  o.metadata = Json{{"model_provider", "__uncapped__"}};
  ASSERT_TRUE(claims::acquire("worker:taken-1", "other:taken-1", o).acquired());
  // The reservation uses the key par-0 itself will claim, and its reserved_by matches the
  // caller_session that the gates send.
  o.metadata = Json{{"model_provider", "__uncapped__"}, {"reserved_by", "lead-1"}, {"reserved_reason", "next"}};
  ASSERT_TRUE(claims::acquire("worker:par-0", "reserve:1", o).acquired());

  std::vector<Json> gates(16), probes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto p = gate_payload("par-" + std::to_string(i), ::getpid(), "headless", true);
      p["caller_session"] = "lead-1";
      // A gate that found the mutex held asks again, so each ends on a decided
      // count rather than on the race for the mutex.
      for (int n = 0; n < 200; ++n) {
        // At most 200 attempts, so a mutex that never frees ends in failed checks below rather
        // than in a hang.
        gates[i] = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"}, options(proc, p)));
        // Tested with contains first, because indexing a non-const object with an absent key would
        // insert a null member into the stored answer.
        const Json* receipt = gates[i].contains("receipt") ? &gates[i]["receipt"] : nullptr;
        if (!receipt || !receipt->is_object() || receipt->value("reason", "") != "no_wait_mutex_held") break;
      }
    });
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      probes[i] = answer(t::run({t::bin("jiv-agents").string(), "spawn-gate"},
                                options(proc, Json{{"mode", "probe"}, {"caller_session", "lead-1"}})));
    });
  for (auto& th : threads) th.join();
  int others = 0;
  for (int i = 0; i < 16; ++i) {
    if (gates[i]["status"] == "admitted") {
      // par-0 is left out since it takes the reserved slot; the others compete for the one free
      // slot.
      if (i > 0) ++others;
      EXPECT_EQ(gates[i]["worker_key"], "worker:par-" + std::to_string(i));
    } else {
      EXPECT_EQ(gates[i]["exit_code"], 76) << gates[i];
    }
  }
  // One free slot for the first-come, and the reserved one for its own name.
  EXPECT_EQ(gates[0]["status"], "admitted") << gates[0];
  EXPECT_EQ(others, 1);
  // taken-1, par-0 and one other make three: the admission of par-0 replaces its reservation under
  // the same key instead of adding a row.
  EXPECT_EQ(worker_claims(), 3u);
  // A probe may run before or after the slots fill, so its verdict can go either way and only its
  // presence is checked.
  for (const auto& p : probes) EXPECT_TRUE(p["verdict"].is_string()) << p;
}

}  // namespace
}  // namespace jiv::spawn_gate_verb
