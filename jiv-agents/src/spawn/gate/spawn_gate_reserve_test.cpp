/*
 * Runs the reserve verb as a child process of the built jiv-agents binary and checks exit code,
 * stdout and stderr word for word. The test process reads the same global claims root directly,
 * which shows what the child really stored and lets a test plant a claim before the child starts.
 * Each run gets its own environment and a small config whose lane caps the test chooses. The last
 * test sends a real gate request after a reservation, following the name from reserve to
 * redemption.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "spawn/gate/spawn_gate_verb.h"
#include "spawn/gate/testing/real_machine.h"

namespace jiv::spawn_gate_verb {
namespace reserve_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A copy of the verb's own text, so that a change of wording there shows up as a failure here.
const std::string kNote =
    "A reservation is held for a NAME: spawn with --name <that name> to redeem it. A reservation expires within 15 "
    "minutes, whatever happened to the session that made it. Slot order is otherwise first-come; read `jiv agents "
    "gate-status` for the lane.";
const std::string kUsage =
    "usage: jiv-agents spawn-gate reserve <name> --provider <p> [--ttl 10m] --reason \"<why>\" [--node <id>]\n";

// Writes the config that the child reads. The limits go at the end, under the provider_limits
// header, so they must be plain key lines such as "zai = 3". The tiny memory floor and the swap
// cap of 0, which turns that check off, keep the state of the test machine from deciding the
// outcome.
fs::path config(const std::string& limits) {
  auto p = t::tree() / "reserve.toml";
  t::write_file(p, "[agents]\nmin_free_gb = 0.001\nmax_swap_pct = 0\n[agents.provider_limits]\n" + limits);
  return p;
}

// The variables without a value keep the harness identity and gate setting of the surrounding
// shell out of the child. Without that, the holder could be a session instead of the "reserve:"
// form the tests expect. The bin directory stands first on PATH, so its programs are found before
// the system's.
t::RunOptions options(const std::string& limits = "zai = 3\n") {
  t::RunOptions o;
  fs::path bin = t::tree() / "bin";
  spawn_gate::testing::footprint_answers(bin, "admit");
  o.env = {{"JIV_AGENT_SELF", "agent-1"},
           {"CI", "1"},
           {"PATH", bin.string() + ":/usr/bin:/bin"},
           {"JIV_CONFIG", config(limits).string()},
           {"JIV_HARNESS_NAME", std::nullopt},
           {"JIV_HARNESS_SESSION_ID", std::nullopt},
           {"JIV_SPAWN_GATE", std::nullopt}};
  return o;
}

// The default options are built anew on each call that leaves them out, which rewrites the config
// with a zai cap of 3.
t::ProcResult reserve(std::vector<std::string> words, const t::RunOptions& o = options()) {
  std::vector<std::string> argv{t::bin("jiv-agents").string(), "spawn-gate", "reserve"};
  argv.insert(argv.end(), words.begin(), words.end());
  return t::run(argv, o);
}

// Counts the stored claims under the worker prefix. A read that fails counts as 0.
std::size_t worker_claims() {
  auto rows = claim_store::records_db(claims_root::global_claims_root(), std::string_view("worker:"), false);
  return rows ? rows->size() : 0;
}

// Each row gets past the checks before the one it is meant to hit, so it also pins their order:
// the name is asked for before the provider, the provider before the reason, and the TTL is looked
// at only when all three are there.
TEST(SpawnGateReserve, UsageErrorsExitTwoAndTakeNoClaim) {
  struct Case {
    std::vector<std::string> words;
    std::string err, out;
  };
  const Case cases[] = {
      {{}, "spawn-gate: reserve needs a worker name and --provider\n", kNote + "\n"},
      {{"--provider", "zai"}, "spawn-gate: reserve needs a worker name and --provider\n", kNote + "\n"},
      {{"w", "--reason", "r"}, "spawn-gate: reserve needs --provider\n", ""},
      {{"w", "--provider", "zai"}, "spawn-gate: reserve needs --reason (why this lane slot is held)\n", ""},
      {{"a", "b", "--provider", "zai"}, "spawn-gate: reserve takes ONE name; got \"b\" too\n", ""},
      {{"w", "--bogus", "x"}, "spawn-gate: unknown reserve flag \"--bogus\"\n", ""},
      {{"w", "--provider=zai"}, "spawn-gate: unknown reserve flag \"--provider=zai\"\n", ""},
      {{"w", "--provider"}, "spawn-gate: --provider needs a value\n", ""},
      {{"w", "--reason", "--node", "n"}, "spawn-gate: --reason needs a value, got the flag \"--node\"\n", ""},
      {{"w", "--provider", "zai", "--reason", "r", "--ttl", "0"},
       "spawn-gate: unparsable --ttl \"0\"; want 10m, 90s, 600\n", ""},
      {{"w", "--provider", "zai", "--reason", "r", "--ttl", "-5m"},
       "spawn-gate: unparsable --ttl \"-5m\"; want 10m, 90s, 600\n", ""},
      {{"w", "--provider", "zai", "--reason", "r", "--ttl", "901s"},
       "spawn-gate: refusing --ttl 901s: 901000ms is over the 900s reservation ceiling. Only TTL expiry frees a claim, "
       "pid death does not; a four-hour reservation with a dead holder is what wedged the zai lane once.\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = reserve(c.words);
    // Joins the words into a label, so that a failure tells which row it came from.
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(r.exit_code, 2) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
  }
  // Checked once after the whole table: not one of the refused calls may have left a claim behind.
  EXPECT_EQ(worker_claims(), 0u);
}

TEST(SpawnGateReserve, HelpPrintsTheUsageAndTheNote) {
  for (const char* h : {"-h", "--help"}) {
    // Help wins when it is the first word, and the word after it is not parsed.
    auto r = reserve({h, "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage + kNote + "\n");
  }
}

TEST(SpawnGateReserve, OneSlotOfEveryCappedLaneStaysFree) {
  // Cap 3: a reservation is taken while at most one slot claim of the lane is live.
  for (const char* name : {"r1", "r2"}) {
    // 15m is exactly the ceiling, so this also shows that the limit itself is accepted. The two
    // rounds meet counts of 0 and 1, both of which leave a slot free under a cap of 3.
    auto r = reserve({name, "--provider", "zai", "--reason", "review", "--ttl", "15m", "--node", "n-1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto a = json_text::parse(r.out);
    ASSERT_TRUE(a) << r.out;
    EXPECT_EQ((*a)["status"], "reserved");
    EXPECT_EQ((*a)["key"], std::string("worker:") + name);
    EXPECT_EQ((*a)["provider"], "zai");
    // Without a session the holder is built from the child's pid, which the test cannot know, so
    // only the prefix is compared.
    EXPECT_EQ((*a)["holder"].get<std::string>().rfind("reserve:", 0), 0u);
    EXPECT_TRUE((*a)["expires_at"].is_number_integer());
    EXPECT_EQ((*a)["redeem"], std::string("the spawn carried --name ") + name + " redeems it at admission");
    auto rec = claims::status(std::string("worker:") + name, claims_root::global_claims_root()).second;
    ASSERT_TRUE(rec);
    // The dump is compared as text, so the order in which the verb adds the members matters too.
    // The holder is read back from the record because reserved_by must equal it.
    EXPECT_EQ(json_text::compact_dumps(rec->metadata),
              R"({"model_provider":"zai","reserved_by":")" + rec->holder + R"(","reserved_reason":"review","node":"n-1"})");
  }
  // Now the count is 2, and 2 + 1 reaches the cap of 3.
  auto third = reserve({"r3", "--provider", "zai", "--reason", "review"});
  EXPECT_EQ(third.exit_code, 2);
  EXPECT_EQ(third.err, "spawn-gate: refusing reserve r3 on lane zai: 2 reservation(s) plus this one would reach the lane "
                       "cap 3, and at least one slot on every capped lane stays winnable first-come. " +
                           kNote + "\n");
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(worker_claims(), 2u);

  // The one slot of this lane is also its last free slot, so even an empty lane refuses.
  auto single = reserve({"s1", "--provider", "solo", "--reason", "review"}, options("solo = 1\n"));
  EXPECT_EQ(single.exit_code, 2);
  EXPECT_NE(single.err.find(": 0 reservation(s) plus this one would reach the lane cap 1"), std::string::npos)
      << single.err;
}

TEST(SpawnGateReserve, ALiveWorkersOwnClaimIsNeverTakenAsAReservation) {
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  // The test's own pid is alive for the whole test, which makes this the claim of a running
  // worker. Its metadata has no reserved_by.
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  o.metadata = Json{{"model_provider", "openai"}};
  ASSERT_TRUE(claims::acquire("worker:busy", "spawn-gate:1:busy", o).acquired());
  // The default config sets no cap for openai, so the lane check is skipped and the refusal can
  // come only from the claim.
  auto r = reserve({"busy", "--provider", "openai", "--reason", "r"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "spawn-gate: refusing reserve busy: worker:busy is already held by spawn-gate:1:busy; a live "
                   "worker's own claim is never a reservation\n");
  // The refused call must not have changed the holder.
  EXPECT_EQ(claims::status("worker:busy", o.root).second->holder, "spawn-gate:1:busy");
}

// Follows one name through both halves: the first process reserves and exits, and the second, a
// gate request with the same name, drops that claim and takes the slot for itself.
TEST(SpawnGateReserve, TheSpawnCarryingTheNameRedeemsItAndTakesItsOwnSlot) {
  auto r = reserve({"named", "--provider", "zai", "--reason", "hold for review"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string reserver = json_text::parse(r.out)->at("holder").get<std::string>();

  auto o = options();
  // The request goes in on stdin as JSON. The test's pid stands in as holder_pid and comes back in
  // the final holder.
  o.input = json_text::compact_dumps(Json{{"mode", "gate"},
                                          {"holder_pid", ::getpid()},
                                          {"name", "named"},
                                          {"substrate", "headless"},
                                          {"route_provider", "zai"},
                                          {"no_wait", true}});
  auto g = t::run({t::bin("jiv-agents").string(), "spawn-gate"}, o);
  ASSERT_EQ(g.exit_code, 0) << g.err;
  auto a = json_text::parse(g.out);
  ASSERT_TRUE(a) << g.out;
  EXPECT_EQ((*a)["status"], "admitted") << *a << g.err;
  EXPECT_EQ((*a)["worker_key"], "worker:named");
  // The line carries the holder and reason that the first process stored, so it proves the release
  // read them from the claim's metadata.
  EXPECT_NE(g.err.find("spawn-gate: redeemed reservation worker:named (reserved by " + reserver +
                       ": hold for review)\n"),
            std::string::npos)
      << g.err;
  auto rec = claims::status("worker:named", claims_root::global_claims_root()).second;
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->holder, "spawn-gate:" + std::to_string(::getpid()) + ":named");
  // The spawn's claim has lost the reservation mark, so a later redemption under this name would
  // leave it alone.
  EXPECT_FALSE(rec->metadata.contains("reserved_by"));
  // The slot was replaced and not added: one claim before, one after.
  EXPECT_EQ(worker_claims(), 1u);
}

}  // namespace
}  // namespace reserve_test
}  // namespace jiv::spawn_gate_verb
