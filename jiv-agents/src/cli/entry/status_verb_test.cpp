/*
 * Checks the status report at two levels. The first two tests call the formatting functions in
 * this process and compare their text or keys. The last two run the built `jiv-agents` with no
 * daemon and parse its standard output, with a stub `ps` placed first on `PATH` so that the
 * machine's real processes cannot change the result. `JIV_AGENTS_HOME` must be set, because the
 * fixtures are written below it.
 */
#include "cli/entry/status_verb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "loops/arm_repair/testing/dead_flight.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/machine/testing/proc_root.h"

namespace jiv::status_verb {
namespace {

namespace t = jiv::testing;
using json_text::Json;

// The arm list is empty, so the text before the payload's own lines is just the heading and the
// loop detail line.
std::string human(const Json& payload) {
  ::testing::internal::CaptureStdout();
  print_status_human(payload, Json::array());
  return ::testing::internal::GetCapturedStdout();
}

// Each case compares only the end of the text, which shows both what is printed and that nothing
// follows it.
TEST(StatusHuman, MachineNotesFollowTheDaemonLinesOnly) {
  auto root = t::tree() / "proc";
  t::write_file(root / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\n");
  t::write_file(root / "loadavg", "0.10 1 1 2/50 9\n");
  jiv::machine::testing::ProcRootScope proc(root);
  t::EnvScope e("PATH", "/usr/bin:/bin");
  auto home = std::filesystem::path(std::getenv("JIV_AGENTS_HOME"));
  // The cached command lies outside the installed release path, which is what brings out the store
  // keeper line in the first case.
  t::write_file(home / "footprint-cache.json",
                R"({"written_at":")" + time_text::rfc3339_seconds(time_text::now()) +
                    R"(","payload":{"top":[{"command":"/opt/jiv-agents --store-keeper"}]}})");
  struct Case {
    const char* payload;
    std::string tail;
  };
  // The first payload has no uptime and no `by_status`, so it also covers the omitted field and
  // the `{}` default. Payloads containing `)"` need the `j` delimiter, or the raw string would end
  // early.
  const Case cases[] = {
      {R"({"daemon":{"state":"running","pid":7},"agents":{"total":2}})",
       "daemon: running pid=7\nagents: total=2 by_status={}\n"
       "machine: no machine_sample row yet; the daemon's machine_watch arm writes one every 300s\n"
       "store keeper: /opt/jiv-agents (not the installed release path)\n"},
      // A degraded report has no daemon object and so no machine lines.
      {R"({"daemon":null})", "  loop detail: jiv agents loops table\n"},
      // The stuck work follows the arm lines; nothing stuck prints nothing.
      {R"j({"daemon":null,"stuck_work":{"hung_verbs":["hung verb pid 5 2h jiv x (over 1800s)"],"dead_holders":[]}})j",
       "  loop detail: jiv agents loops table\nstuck work:\n  hung verb pid 5 2h jiv x (over 1800s)\n"},
      {R"({"daemon":null,"stuck_work":{"hung_verbs":[],"dead_holders":[]}})", "  loop detail: jiv agents loops table\n"},
      {R"j({"daemon":null,"stuck_work":{"error":"ps exited 1: no"}})j",
       "  loop detail: jiv agents loops table\nstuck work: unreadable (ps exited 1: no)\n"},
  };
  for (const auto& c : cases) {
    auto text = human(Json::parse(c.payload));
    // Must stop the test on a short text: the subtraction below would wrap and `substr` would
    // throw.
    ASSERT_GE(text.size(), c.tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.payload;
  }
}

TEST(StatusPayload, TheDegradedPayloadCarriesTheStuckWorkOfThisMachine) {
  t::EnvScope e("PATH", "/usr/bin:/bin");
  auto p = degraded_status_payload(Json::array(), Json::array());
  ASSERT_TRUE(p["stuck_work"].is_object()) << p.dump();
  std::vector<std::string> keys;
  for (auto it = p["stuck_work"].begin(); it != p["stuck_work"].end(); ++it) keys.push_back(it.key());
  // The order matters too: `hung_verbs` comes before `dead_holders`, so the keys are not sorted by
  // name.
  EXPECT_EQ(keys, (std::vector<std::string>{"hung_verbs", "dead_holders"})) << p.dump();
  // Without a `ps` to run, the report says so instead of failing the readout.
  t::EnvScope no_ps("PATH", (t::tree() / "empty-bin").string());
  auto failed = degraded_status_payload(Json::array(), Json::array());
  ASSERT_TRUE(failed["stuck_work"].contains("error")) << failed.dump();
  // Searching backwards from position 0 makes this a prefix test; the system's own error text
  // after it may vary.
  EXPECT_EQ(failed["stuck_work"]["error"].get<std::string>().rfind("ps failed to run: ", 0), 0u);
}

TEST(StatusVerb, WithNoDaemonTheReadoutStillCarriesEveryArmAndTheStuckWork) {
  // A `ps` that lists nothing: the machine's own long verbs are not this test's.
  t::write_file(t::tree() / "bin" / "ps", "#!/bin/sh\nexit 0\n");
  // The stub has to be executable, or the `PATH` search would pass over it and find the real `ps`.
  std::filesystem::permissions(t::tree() / "bin" / "ps", std::filesystem::perms::owner_all);
  t::RunOptions o;
  o.env = {{"PATH", (t::tree() / "bin").string() + ":/usr/bin:/bin"}};
  auto r = t::run({t::bin("jiv-agents").string(), "status", "--json"}, o);
  EXPECT_EQ(r.exit_code, 13) << r.err;
  EXPECT_NE(r.err.find("jiv-agents: daemon not running"), std::string::npos) << r.err;
  // Parsing the whole output also shows that the "not running" message did not leak into the JSON.
  auto p = json_text::parse(r.out);
  ASSERT_TRUE(p && p->is_object()) << r.out;
  const Json& arms = (*p)["arms"];
  ASSERT_TRUE(arms.is_array());
  // A fixed count, to be changed whenever an arm is added or removed.
  EXPECT_EQ(arms.size(), 25u);
  // With no journal every arm is unobserved, so each needs attention unless its switch is off.
  std::size_t off = 0;
  for (const auto& a : arms) {
    ASSERT_TRUE(a["line"].is_string()) << a.dump();
    // `arm_value` is compared as the text "false", not as a boolean.
    off += a["arm_value"] == "false" ? 1 : 0;
  }
  // With two arms switched off, for example, 23 of the 25 must be listed.
  EXPECT_EQ((*p)["arms_attention"].size(), arms.size() - off);
  EXPECT_EQ(json_text::compact_dumps((*p)["stuck_work"]), R"({"hung_verbs":[],"dead_holders":[]})");
}

// The pointer leads into `arms` and is valid only while that document lives; null means no arm has
// the name.
const Json* arm_named(const Json& arms, const std::string& name) {
  for (const auto& a : arms)
    if (a.is_object() && a["arm"] == name) return &a;
  return nullptr;
}

TEST(StatusVerb, TheArmsCarryTheirRepairAdviceFromThisDirectorysStuckWork) {
  t::write_file(t::tree() / "bin" / "ps", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(t::tree() / "bin" / "ps", std::filesystem::perms::owner_all);
  // A flight held 900 s by a process that is gone, in a repository's claims.
  const auto repo = t::tree() / "repo";
  t::EnvScope root("JIV_CLAIMS_ROOT", repo.string());
  // The returned holder goes into both the journal line and the expected repair command, so the
  // claim and the held tick name the same process.
  const std::string holder = arm_repair::testing::seed_dead_flight(repo, "flight:n1", 900);
  t::write_file(tick_ledger::journals(paths::AgentsHome::from_env()).front(),
                arm_repair::testing::tick_line("worker_wake", "daemon", 200, std::nullopt, std::nullopt, 60) +
                    arm_repair::testing::tick_line("pr_watch_sweep", "launchd:local.jiv.pr-watcher", 10, "held",
                                                   "flight flight:n1 held by " + holder + " for 900s", 600));
  t::RunOptions o;
  o.env = {{"PATH", (t::tree() / "bin").string() + ":/usr/bin:/bin"}};
  auto r = t::run({t::bin("jiv-agents").string(), "status", "--json"}, o);
  EXPECT_EQ(r.exit_code, 13) << r.err;
  auto p = json_text::parse(r.out);
  ASSERT_TRUE(p && p->is_object()) << r.out;
  // No daemon answers: its stale arm is down, with the restart to run.
  const Json* wake = arm_named((*p)["arms"], "worker_wake");
  ASSERT_TRUE(wake) << r.out;
  EXPECT_EQ((*wake)["cause"], "daemon_down");
  EXPECT_EQ((*wake)["repair"], "jiv agents restart");
  EXPECT_EQ((*wake)["heal"], "operator");
  // Only the ending is compared, since the start of the line is not what this test fixes.
  EXPECT_TRUE((*wake)["line"].get<std::string>().ends_with(
      " cause=daemon_down (daemon not running) repair: jiv agents restart heal=operator"))
      << (*wake)["line"];
  // The dead holder the stuck work found names where its claim lies.
  const Json* sweep = arm_named((*p)["arms_attention"], "pr_watch_sweep");
  // Looking it up in `arms_attention` also proves that the arm was flagged.
  ASSERT_TRUE(sweep) << r.out;
  EXPECT_EQ((*sweep)["cause"], "dead_holder");
  EXPECT_EQ((*sweep)["failing"], true);
  // The command must name the claims root, so that it reaches this repository's claim from any
  // directory.
  EXPECT_EQ((*sweep)["repair"],
            "JIV_CLAIMS_ROOT=" + repo.string() + " jiv agents claim release flight:n1 --holder " + holder);
  EXPECT_EQ((*p)["stuck_work"]["dead_holders"].size(), 1u) << (*p)["stuck_work"];
}

}  // namespace
}  // namespace jiv::status_verb
