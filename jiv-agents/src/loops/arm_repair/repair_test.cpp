/*
 * Checks how arm statuses turn into repair advice, from reading the source pin and the text of a
 * held tick up to whole annotated lines. Small builders make an arm and stubbed facts, so most
 * tests run `annotate` or `held_flight` with a chosen set of gone pids and no real process. The
 * tables then list one input per rule with the cause, repair, heal and line it must give. The
 * tests of `RepairFacts::live` and `explain` use real files, environment variables and a reaped
 * child instead, and they change HOME, PATH or the claims root only through scoped overrides.
 */
#include "loops/arm_repair/repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/testing/claim_fixtures.h"
#include "loops/arm_repair/testing/dead_flight.h"

namespace jiv::arm_repair {
namespace {

namespace fs = std::filesystem;
namespace ct = claims::testing;
namespace rt = arm_repair::testing;
namespace t = jiv::testing;
using tick_ledger::ArmStatus;
using tick_ledger::ProducerEvidence;

// Shared by the arms meant to count as pr-watcher arms. The scheduler matters to the outcome: a
// stale arm under this one or "daemon" can become stale_build, a "session" arm cannot.
constexpr const char* kWatcher = "launchd:local.jiv.pr-watcher";

// An observed arm that ticked 10 s ago with nothing wrong, its line still unwritten.
ArmStatus arm(std::string name, std::string scheduler = "daemon") {
  // Observed evidence is the default because the main pass skips unobserved arms. A test that
  // wants a skipped arm must say so itself.
  ArmStatus s;
  s.arm = std::move(name);
  s.scheduler = std::move(scheduler);
  s.interval_s = 300;
  s.age_s = 10;
  s.acted = 1;
  s.last_ts = "2025-01-01T10:00:00Z";
  s.producer_evidence = ProducerEvidence::observed;
  return s;
}

// The skip reason "held" and the detail text together are what `held_flight` reads, so the detail
// has to carry the key, the holder and the seconds. The arm is neither stale nor failing at first,
// which lets a test show that the hold alone changed it.
ArmStatus held(std::string detail) {
  ArmStatus s = arm("pr_watch_sweep", kWatcher);
  s.acted = 0;
  s.skip_reason = "held";
  s.detail = std::move(detail);
  return s;
}

// Facts whose only gone processes are `gone`.
RepairFacts facts_with(std::set<std::int32_t> gone, std::vector<HeldClaim> holders = {}, bool off_main = false) {
  // The lambda keeps its own copy of the set, so the facts stay valid after the argument is gone.
  // Pids outside the set count as living, whatever runs on the machine.
  RepairFacts f;
  f.holders = std::move(holders);
  f.off_main = off_main;
  f.pid_gone = [gone](std::int32_t pid) { return gone.count(pid) > 0; };
  return f;
}

// Works on a copy, so the caller can compare the result with its input. With one arm in the vector
// there is no other arm to act as a broken upstream, which keeps the main pass apart from the
// upstream pass.
ArmStatus annotated(ArmStatus s, const RepairFacts& facts) {
  std::vector<ArmStatus> one{std::move(s)};
  annotate(one, facts);
  return one.front();
}

// Either field is enough by itself: a main checkout marked divergent is still off main. The match
// is exact in case and type, so "Linked_Worktree", a list holding "divergent" and a top-level
// array all give false.
TEST(ArmRepair, TheSourcePinSaysWhetherTheBuildIsOffMain) {
  const struct {
    std::optional<std::string> pin;
    bool off;
  } cases[] = {
      {std::nullopt, false},
      {"not json", false},
      {"[\"linked_worktree\"]", false},
      {R"({"worktree_kind": "linked_worktree"})", true},
      {R"({"worktree_kind": "main_checkout", "eligibility": "eligible"})", false},
      {R"({"worktree_kind": "main_checkout", "eligibility": "divergent"})", true},
      {R"({"eligibility": ["divergent"]})", false},
      {R"({"worktree_kind": "Linked_Worktree"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(install_off_main(c.pin), c.off) << c.pin.value_or("<none>");
}

TEST(ArmRepair, LiveFactsReadThePinTheHoldersAndTheProcesses) {
  // The pin is looked up below HOME, so HOME has to be set before this test starts.
  const fs::path state = fs::path(*env::var("HOME")) / ".jiv";
  EXPECT_FALSE(RepairFacts::live({}).off_main) << "no pin";
  t::write_file(state / "install" / "source-pin.json", R"({"worktree_kind": "linked_worktree"})");
  EXPECT_TRUE(RepairFacts::live({}).off_main);
  {
    // The pin from the step above still says linked_worktree, so false here can come only from the
    // missing HOME. The block restores HOME before the next write.
    t::EnvScope no_home("HOME", std::nullopt);
    EXPECT_FALSE(RepairFacts::live({}).off_main) << "without HOME no pin is read";
  }
  // A pin far past any real one's size is not read at all.
  t::write_file(state / "install" / "source-pin.json",
                      R"({"worktree_kind": "linked_worktree", "pad": ")" + std::string(70 * 1024, 'x') + "\"}");
  // The padding is 71,680 bytes and the text is still valid JSON that says linked_worktree. Had it
  // been read, the answer would be true, so false shows that the size stopped it.
  EXPECT_FALSE(RepairFacts::live({}).off_main);
  fs::remove(state / "install" / "source-pin.json");
  fs::create_directories(state / "install" / "source-pin.json");
  EXPECT_FALSE(RepairFacts::live({}).off_main) << "a directory is no pin";
  // Removes the empty directory, so that nothing at the newer path can stand in the way of the
  // older one checked next.
  fs::remove(state / "install" / "source-pin.json");
  // The layout's older place is still read while the new one is empty.
  t::write_file(state / "source-pin.json", R"({"eligibility": "divergent"})");
  EXPECT_TRUE(RepairFacts::live({}).off_main);

  // Four findings give two holders: `hung` has neither key nor holder, and `keyless` has a holder
  // but no key to release. They are mixed in between the good ones to show that dropping them
  // keeps the order of the rest.
  stuck_work::Finding hung, in_space, in_repo, keyless;
  hung.kind = "hung_verb";
  in_space.key = "flight:a";
  in_space.holder = "w1";
  in_repo.key = "flight:b";
  in_repo.holder = "w2";
  in_repo.repo_root = "/r/repo";
  keyless.holder = "w3";
  const auto facts = RepairFacts::live({hung, in_space, keyless, in_repo});
  // Fatal on purpose, because the lines below index both entries.
  ASSERT_EQ(facts.holders.size(), 2u);
  EXPECT_EQ(facts.holders[0].key, "flight:a");
  EXPECT_EQ(facts.holders[0].holder, "w1");
  EXPECT_FALSE(facts.holders[0].repo_root);
  EXPECT_EQ(facts.holders[1].key, "flight:b");
  EXPECT_EQ(facts.holders[1].repo_root, fs::path("/r/repo"));

  // Calling an empty std::function throws, so the probe is checked for presence first.
  ASSERT_TRUE(facts.pid_gone);
  EXPECT_TRUE(facts.pid_gone(ct::dead_pid()));
  // The test's own process is the one pid certain to be alive here, the counterpart of the reaped
  // child above.
  EXPECT_FALSE(facts.pid_gone(static_cast<std::int32_t>(::getpid())));
  // Zero and negative numbers name process groups, not single processes, in calls such as kill, so
  // the probe must report them as gone and not as some living group.
  EXPECT_TRUE(facts.pid_gone(0));
  EXPECT_TRUE(facts.pid_gone(-1));
}

// Pid 4242 is gone in every row, so a row without a repair fails for the reason its label gives.
// Both the limit and the parsing are covered: 300 s is still too short while 301 s counts, and "
// +901ss " reads as 901.
TEST(ArmRepair, TheHeldFlightReading) {
  // The same claim with and without a repository root. Only the root decides whether the release
  // command starts with JIV_CLAIMS_ROOT.
  const HeldClaim space_entry{"pr-sweep", "single-flight:4242:x", std::nullopt};
  const HeldClaim repo_entry{"pr-sweep", "single-flight:4242:x", fs::path("/r/repo")};
  // Same holder but another key. When the detail names pr-sweep, this entry must not lend its
  // root, so the command stays plain. When the detail names no key, the first entry of that holder
  // supplies both key and root.
  const HeldClaim other_key{"other", "single-flight:4242:x", fs::path("/r/repo")};
  const std::string plain = "jiv agents claim release pr-sweep --holder single-flight:4242:x";
  // In the row past 32 bits, 4294971538 is 2^32 + 4242. Cut down to 32 bits it would become 4242,
  // a gone pid, and yield a release command for the wrong process, so the number has to be
  // refused.
  const struct {
    const char* what;
    std::string skip, detail;
    std::vector<HeldClaim> holders;
    // Nothing here means that no held flight is recognised at all. That differs from the row with
    // neither key nor entry, where the flight counts but the advice falls back to the status
    // command.
    std::optional<std::string> repair;
    // Left at 0 in rows without a repair, because the loop moves on before comparing it.
    std::uint64_t held_s = 0;
  } cases[] = {
      {"dead holder, no entry", "held", "flight pr-sweep held by single-flight:4242:x for 900s", {}, plain, 900},
      {"exactly 300 s", "held", "flight pr-sweep held by single-flight:4242:x for 300s", {}, std::nullopt},
      {"301 s without a unit", "held", "flight pr-sweep held by single-flight:4242:x for 301", {}, plain, 301},
      {"a plus sign and every trailing s", "held", "flight pr-sweep held by single-flight:4242:x for  +901ss ", {},
       plain, 901},
      {"the key trimmed", "held", "flight   pr-sweep  held by single-flight:4242:x for 900s", {}, plain, 900},
      {"a pid that lives", "held", "flight pr-sweep held by single-flight:4243:x for 900s", {}, std::nullopt},
      {"a pid without a tail", "held", "flight pr-sweep held by single-flight:4242 for 900s", {},
       "jiv agents claim release pr-sweep --holder single-flight:4242", 900},
      {"not a single-flight holder", "held", "flight pr-sweep held by lease:4242:x for 900s", {}, std::nullopt},
      {"a pid that is no number", "held", "flight pr-sweep held by single-flight:42x:x for 900s", {}, std::nullopt},
      {"a pid past 32 bits", "held", "flight pr-sweep held by single-flight:4294971538:x for 900s", {},
       std::nullopt},
      {"seconds that are no number", "held", "flight pr-sweep held by single-flight:4242:x for 15m", {},
       std::nullopt},
      {"no holder marker", "held", "flight pr-sweep single-flight:4242:x for 900s", {}, std::nullopt},
      {"no time marker", "held", "flight pr-sweep held by single-flight:4242:x", {}, std::nullopt},
      {"not a flight", "held", "flights pr-sweep held by single-flight:4242:x for 900s", {}, std::nullopt},
      {"another skip reason", "error", "flight pr-sweep held by single-flight:4242:x for 900s", {}, std::nullopt},
      {"the holder entry without a root", "held", "flight pr-sweep held by single-flight:4242:x for 900s",
       {space_entry}, plain, 900},
      {"the holder entry with a root", "held", "flight pr-sweep held by single-flight:4242:x for 900s",
       {other_key, repo_entry}, "JIV_CLAIMS_ROOT=/r/repo " + plain, 900},
      {"an entry of another key", "held", "flight pr-sweep held by single-flight:4242:x for 900s", {other_key},
       plain, 900},
      {"no key: the first entry of the holder", "held", "flight held by single-flight:4242:x for 900s",
       {other_key, repo_entry}, "JIV_CLAIMS_ROOT=/r/repo jiv agents claim release other --holder single-flight:4242:x",
       900},
      {"no key and no entry", "held", "flight held by single-flight:4242:x for 900s", {}, "jiv agents status", 900},
      // What an agent wrote stays one word of one release command.
      {"a holder that needs quoting", "held", "flight pr-sweep held by single-flight:4242:a; rm -rf ~ for 900s", {},
       "jiv agents claim release pr-sweep --holder 'single-flight:4242:a; rm -rf ~'", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArmStatus s = held(c.detail);
    s.skip_reason = c.skip;
    // The skip reason is set from the row after `held` has filled in its own, which is how the
    // "error" row shows that the detail text alone is not enough.
    const auto got = held_flight(s, facts_with({4242}, c.holders));
    // Fatal on a mismatch, since the optional is dereferenced below.
    ASSERT_EQ(got.has_value(), c.repair.has_value());
    if (!got) continue;
    EXPECT_EQ(got->repair, *c.repair);
    EXPECT_EQ(got->held_s, c.held_s);
  }
  // The sign is kept when the pid is parsed and the decision is left to the probe. The stub lists
  // -7 as gone; the live probe gives the same answer for any pid of 0 or below.
  ArmStatus negative = held("flight k held by single-flight:-7:x for 900s");
  EXPECT_TRUE(held_flight(negative, facts_with({-7}))) << "a signed pid the probe calls gone";
}

// The facts offer both a gone pid and an off-main build, so each arm stays unchanged despite the
// strongest reasons to act. An off-main build is no news for a healthy arm, for example.
TEST(ArmRepair, TheMainPassLeavesUnobservedHealthyYoungAndSwitchedOffByConfigArmsAlone) {
  // The same switch setting on an observed arm settles as unarmed, so the missing evidence is what
  // protects this one.
  ArmStatus unobserved_off = arm("slot_cutover");
  unobserved_off.producer_evidence = ProducerEvidence::unobserved;
  unobserved_off.arm_key = "slot_cutover.enabled";
  unobserved_off.arm_value = "false";
  unobserved_off.line = "slot_cutover line";
  ArmStatus unobserved_starved = arm("worker_wake");
  unobserved_starved.producer_evidence = ProducerEvidence::unobserved;
  unobserved_starved.starved = true;
  ArmStatus healthy = arm("reap");
  healthy.line = "reap line";
  ArmStatus young = arm("lead_eval");
  young.stale = true;
  young.cause = "daemon_young";
  young.line = "lead_eval line";
  ArmStatus off = arm("watchdog", kWatcher);
  off.stale = true;
  off.skip_reason = "watchdog_off";
  off.cause = "configured_off";
  off.line = "watchdog line";
  // The holder is dead and 900 s is over the limit, yet the daemon_young cause comes first and
  // keeps the arm out of the main pass.
  ArmStatus young_held = held("flight pr-sweep held by single-flight:4242:x for 900s");
  young_held.cause = "daemon_young";
  // At exactly 300 s the hold is not yet a dead flight, and as the arm is neither stale nor
  // failing nothing else applies to it. The next test uses the same hold on a stale arm, which
  // does get a cause.
  ArmStatus short_hold = held("flight pr-sweep held by single-flight:4242:x for 300s");
  for (const auto& s : {unobserved_off, unobserved_starved, healthy, young, off, young_held, short_hold}) {
    SCOPED_TRACE(s.arm);
    const auto got = annotated(s, facts_with({4242}, {}, true));
    // Comparing the whole JSON form catches a change in whichever field it carries, not just in
    // the cause.
    EXPECT_EQ(got.json(), s.json());
  }
}

// Each row feeds one arm through `annotate`. A cause set beforehand is kept and gains only repair
// and heal, except where an off-main build replaces it. A row without a cause is classified from
// its flags, skip reason and detail.
TEST(ArmRepair, TheMainPassSettlesCauseRepairHealAndLine) {
  auto stale = [](ArmStatus s) {
    s.stale = true;
    return s;
  };
  // Sets only the failing side and leaves the stale flag alone, so a row can combine both, as the
  // timeout skip row does with `stale(failing(...))`.
  auto failing = [](ArmStatus s, std::string skip, std::string detail) {
    s.failing = true;
    s.failing_for_s = 120;
    s.skip_reason = std::move(skip);
    s.detail = std::move(detail);
    return s;
  };
  // Gives an arm an earlier cause and line. Rows that must keep their line pass "L", which the
  // check at the end of the test looks for.
  auto with = [](ArmStatus s, std::string cause, std::string line = "") {
    s.cause = std::move(cause);
    s.line = std::move(line);
    return s;
  };
  // The repair is built from these two fields: the key slot_cutover.enabled with the value "false"
  // gives `jiv config set slot_cutover.enabled true`. No heal is expected, because the switch is a
  // choice and not a breakdown.
  ArmStatus switched = arm("slot_cutover");
  switched.arm_key = "slot_cutover.enabled";
  switched.arm_value = "false";
  ArmStatus switched_lined = switched;
  switched_lined.line = "L";
  // Starved without being stale or failing, which is enough to be annotated. Without a reader the
  // repair falls back to `jiv agents loops table`.
  ArmStatus starved = arm("worker_wake");
  starved.starved = true;
  ArmStatus watch_starved = arm("arm_watch");
  watch_starved.starved = true;
  watch_starved.reader = "jiv agents loops table";
  // Names the same command as the fallback, so this row cannot tell the two apart. The backlog arm
  // below, with a different reader, shows that the reader is what gets used.
  ArmStatus backlog_starved = arm("active_backlog");
  backlog_starved.starved = true;
  backlog_starved.reader = "jiv config active-backlog";
  // The heal is set beforehand to show that annotating keeps it and prints it as heal=auto,
  // although the cause by itself would not need it to be settled again.
  ArmStatus paused_healed = with(arm("worker_wake"), "loops_paused", "L");
  paused_healed.heal = "auto";

  // An empty optional in cause, repair or heal demands that the field stays unset, so such rows
  // also guard against advice that should not be given. The breaker row keeps fleet_stop although
  // its build is off main.
  const struct {
    const char* what;
    ArmStatus in;
    bool off_main;
    std::optional<std::string> cause, repair, heal;
    // The line after the status's own row; a line that was kept starts with "L".
    std::string tail;
  } cases[] = {
      {"switched off, no line", switched, false, "unarmed", "jiv config set slot_cutover.enabled true", std::nullopt,
       " cause=unarmed (this loop is off by config; the switch, not a scheduler, owns its silence) repair: jiv "
       "config set slot_cutover.enabled true"},
      {"switched off, its line kept", switched_lined, false, "unarmed", "jiv config set slot_cutover.enabled true",
       std::nullopt, "L repair: jiv config set slot_cutover.enabled true"},
      {"starved without a reader", starved, false, "starved", "jiv agents loops table", std::nullopt,
       " cause=starved (armed and running, producing nothing; its input has been empty) repair: jiv agents loops "
       "table"},
      {"starved arm watch", watch_starved, false, "starved", "jiv agents loops table", std::nullopt,
       " cause=starved (armed and running, producing nothing; its input has been empty) repair: jiv agents loops "
       "table"},
      {"starved with its reader", backlog_starved, false, "starved", "jiv config active-backlog", std::nullopt,
       " cause=starved (armed and running, producing nothing; its input has been empty) repair: jiv config "
       "active-backlog"},
      {"a hand pause keeps its heal", paused_healed, false, "loops_paused", "jiv do loops status", "auto",
       "L repair: jiv do loops status heal=auto"},
      {"a breaker, no line", with(arm("reap"), "fleet_stop"), true, "fleet_stop", "jiv agents incident status",
       std::nullopt,
       " cause=fleet_stop (the fleet incident breaker is armed; held on purpose, wait for it to clear) repair: jiv "
       "agents incident status"},
      {"a short hold on a stale arm", stale(held("flight pr-sweep held by single-flight:4242:x for 300s")), false,
       "unclassified", std::nullopt, "operator",
       " cause=unclassified (no class matches; read the skip reason and detail) heal=operator"},
      {"TimeoutExpired", failing(arm("pr_watch_sweep", kWatcher), "error", "subprocess.TimeoutExpired after 60s"),
       false, "timeout", "jiv do pr watch status", "operator",
       " cause=timeout (the arm's run hit its time limit; the step named in the detail is where the clock stopped, "
       "not a measured cause) repair: jiv do pr watch status heal=operator"},
      {"the timeout skip", stale(failing(arm("reap"), "timeout", "")), false, "timeout", "jiv do pr watch status",
       "operator", ""},
      {"parent gone", failing(arm("reap"), "error", "jiv backlog next: parent-gone"), false, "parent_gone",
       "jiv backlog reconcile --json", "operator",
       " cause=parent_gone (the verb's parent process exited under it) repair: jiv backlog reconcile --json "
       "heal=operator"},
      {"parent gone needs a failing tick", [&] {
         // The detail says parent-gone but the failing flag is unset. Classification from the
         // detail applies to failing ticks, so this stale arm ends as unclassified and the row
         // above does not.
         ArmStatus s = stale(arm("reap"));
         s.detail = "parent-gone";
         return s;
       }(),
       false, "unclassified", std::nullopt, "operator", ""},
      {"no path printed", failing(arm("lead_settle"), "error", "jiv agents org printed no path"), false,
       "output_contract", std::nullopt, "operator", ""},
      {"not a checkout", failing(arm("merge_close"), "error", "fatal: not a git repository; first: n-42 of 3"), false,
       "cwd_not_checkout", "jiv backlog update n-42 --project <p> --cwd <checkout>", "operator",
       " cause=cwd_not_checkout (a node's recorded cwd is not a git checkout, so gh cannot find its repository) "
       "repair: jiv backlog update n-42 --project <p> --cwd <checkout> heal=operator"},
      {"select unmeasured", failing(arm("auto_continue", "session"), "select-unmeasured", "project=alpha t=30"),
       false, "select_unmeasured", "jiv backlog advance --project alpha --source ac --json", "auto", ""},
      {"budget spent", failing(arm("pr_watch_sweep", kWatcher), "budget_spent", "3 of 9"), false, "budget_spent",
       "jiv do pr watch status", "operator", ""},
      {"grant queue", failing(arm("lead_wake"), "grant_queue_timeout", ""), false, "grant_queue_timeout",
       std::nullopt, std::nullopt,
       " cause=grant_queue_timeout (the grant queue read exceeded its load-scaled bound; the next pr-watch tick "
       "retries it)"},
      {"an existing cause without a repair", with(stale(arm("reap")), "unexplained", "L"), false, "unexplained",
       std::nullopt, "operator", "L heal=operator"},
      {"an existing cause with a repair", with(stale(arm("reap")), "daemon_down", "L"), false, "daemon_down",
       "jiv agents restart", "operator", "L repair: jiv agents restart heal=operator"},
      {"an existing select_unmeasured", [&] {
         // The cause is already settled here, yet the repair still needs the project from the
         // detail: project=beta becomes `--project beta` in the command.
         ArmStatus s = with(stale(arm("auto_continue", "session")), "select_unmeasured", "L");
         s.detail = "project=beta";
         return s;
       }(),
       false, "select_unmeasured", "jiv backlog advance --project beta --source ac --json", "auto",
       "L repair: jiv backlog advance --project beta --source ac --json heal=auto"},
      {"an existing cause, no line", with(stale(arm("reap")), "daemon_down"), false, "daemon_down",
       "jiv agents restart", "operator", " cause=daemon_down (daemon not running) repair: jiv agents restart heal=operator"},
      {"off main over a daemon arm's cause", with(stale(arm("reap")), "daemon_down", "L"), true, "stale_build",
       "jiv doctor update", "auto",
       " cause=stale_build (the installed build is not from the main checkout) repair: jiv doctor update heal=auto"},
      {"off main over a pr-watcher arm", stale(arm("watchdog", kWatcher)), true, "stale_build", "jiv doctor update",
       "auto", ""},
      {"off main leaves a session arm", with(stale(arm("auto_continue", "session")), "unexplained", "L"), true,
       "unexplained", std::nullopt, "operator", "L heal=operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The gone pid matters only to the short hold row. It shows that the hold was passed over for
    // its 300 s and not because its holder lives.
    const auto got = annotated(c.in, facts_with({4242}, {}, c.off_main));
    EXPECT_EQ(got.cause, c.cause);
    EXPECT_EQ(got.repair, c.repair);
    EXPECT_EQ(got.heal, c.heal);
    // A missing or newly found cause must not turn a stale arm into a failing one.
    EXPECT_EQ(got.failing, c.in.failing) << "only a dead holder makes an arm fail";
    // Rows with an empty tail check only the fields, as their wording is not pinned here.
    if (c.tail.empty()) continue;
    // A kept line must match in full. Otherwise the row is rendered from the annotated arm, so
    // only the text after it is really tested. In the off-main row that starts with "L", the
    // expected tail shows the old line thrown away, because it named the replaced cause.
    if (c.tail.front() == 'L')
      EXPECT_EQ(got.line, c.tail);
    else
      EXPECT_EQ(got.line, tick_ledger::render_row(got) + c.tail);
  }
}

TEST(ArmRepair, ADeadFlightHolderFailsTheArmWithTheReleaseCommand) {
  // A fresh arm: only the held flight makes it news, and it wins over off-main.
  const auto got = annotated(held("flight pr-sweep held by single-flight:4242:x for 900s"), facts_with({4242}, {}, true));
  // The build is off main too, so this also pins the order of the checks: the dead holder is
  // settled before stale_build is considered.
  EXPECT_EQ(got.cause, "dead_holder");
  EXPECT_TRUE(got.failing);
  // Taken from the "900s" in the detail, since the arm had no failing time of its own.
  EXPECT_EQ(got.failing_for_s, 900u);
  EXPECT_EQ(got.heal, "auto");
  EXPECT_EQ(got.repair, "jiv agents claim release pr-sweep --holder single-flight:4242:x");
  // Written out in full, unlike the tables, so the row's columns are pinned as well. FAIL and
  // failing_for=900s show that the line is rendered after the failing state has been set.
  EXPECT_EQ(got.line,
            "pr_watch_sweep   FAIL     10s ago acted=0 skip=held via=launchd:local.jiv.pr-watcher flight pr-sweep held "
            "by single-flight:4242:x for 900s failing_for=900s cause=dead_holder (the flight holder's pid is gone and "
            "nothing reacquires the scope) repair: jiv agents claim release pr-sweep --holder single-flight:4242:x "
            "heal=auto");
}

// Two pairs share one vector: auto_continue waits on pr_watch_merge, and slot_login_health waits
// on slot_cutover. The second pair proves that a failing flag is not enough when the upstream is
// switched off.
TEST(ArmRepair, TheUpstreamPassPointsAWaitingArmAtItsBrokenUpstream) {
  ArmStatus merge = arm("pr_watch_merge", kWatcher);
  merge.stale = true;
  merge.cause = "tick_overdue";
  merge.line = "merge line";
  ArmStatus cont = arm("auto_continue", "session");
  cont.stale = true;
  cont.cause = "unexplained";
  cont.line = "continue line";
  ArmStatus login = arm("slot_login_health");
  // Unobserved, so the main pass leaves it alone and a change could come only from the upstream
  // pass.
  login.producer_evidence = ProducerEvidence::unobserved;
  login.line = "login line";
  ArmStatus cutover = arm("slot_cutover");
  // Failing and switched off together. The switch wins, the arm is settled as unarmed, and the arm
  // waiting on it sees no broken upstream.
  cutover.failing = true;
  cutover.skip_reason = "error";
  cutover.arm_key = "slot_cutover.enabled";
  cutover.arm_value = "false";

  std::vector<ArmStatus> all = {merge, cont, cutover, login};
  annotate(all, facts_with({}));
  const auto& c = all[1];
  EXPECT_EQ(c.cause, "upstream_down");
  EXPECT_EQ(c.upstream, "pr_watch_merge");
  // An unexplained cause brings no repair of its own, so this command comes with the upstream's
  // advice. The heal likewise changes from the operator to auto.
  EXPECT_EQ(c.repair, "jiv do pr watch refresh");
  EXPECT_EQ(c.heal, "auto");
  // The old "continue line" is gone, since it described the cause that was replaced.
  EXPECT_EQ(c.line, tick_ledger::render_row(c) +
                        " cause=upstream_down (pr_watch_merge is down; this arm waits on it) repair: jiv do pr watch "
                        "refresh heal=auto");
  // A switched-off upstream is not broken: its waiting arm keeps its own state.
  EXPECT_EQ(all[3].json(), login.json());

  // An upstream without a heal leaves the waiting arm to its own advice.
  merge.cause = "grant_queue_timeout";
  // The vectors hold copies, so `merge` and `cont` still carry their unannotated state here and
  // the first run cannot leak into this one.
  std::vector<ArmStatus> unhealed = {merge, cont};
  annotate(unhealed, facts_with({}));
  EXPECT_EQ(unhealed[1].cause, "unexplained");
  EXPECT_FALSE(unhealed[1].upstream);
  EXPECT_EQ(unhealed[1].line, "continue line heal=operator");

  // An unobserved waiting arm, untouched by the main pass, still points upstream.
  ArmStatus unseen = arm("auto_continue", "session");
  unseen.producer_evidence = ProducerEvidence::unobserved;
  // Back to a cause that heals by itself, because the step above showed that an upstream without a
  // heal is not passed on.
  merge.cause = "tick_overdue";
  std::vector<ArmStatus> waiting = {merge, unseen};
  annotate(waiting, facts_with({}));
  EXPECT_EQ(waiting[1].cause, "upstream_down");
  EXPECT_EQ(waiting[1].heal, "auto");
}

// Runs the whole path with a real claim, a real pin file and the live pid probe instead of the
// stubs.
TEST(ArmRepair, ExplainAnnotatesWithTheStuckWorkOfTheWorkingDirectory) {
  const fs::path repo = t::tree() / "repo";
  // The claims root must point at the seeded repository before `explain` runs, as that is when the
  // stuck work is collected.
  t::EnvScope root("JIV_CLAIMS_ROOT", repo.string());
  const std::string holder = rt::seed_dead_flight(repo, "flight:n1", 900);
  t::write_file(fs::path(*env::var("HOME")) / ".jiv" / "install" / "source-pin.json",
                      R"({"worktree_kind": "linked_worktree"})");
  // Key and holder must match the seeded claim exactly, because the release command takes its root
  // only from an entry that agrees on both. The build is off main as well, yet the dead holder has
  // to win.
  ArmStatus sweep = held("flight flight:n1 held by " + holder + " for 900s");
  ArmStatus reap = arm("reap");
  // 400 s is past the arm's 300 s interval, in line with the stale flag set next to it.
  reap.age_s = 400;
  reap.stale = true;
  std::vector<ArmStatus> all = {sweep, reap};
  explain(all, tick_ledger::DaemonLiveness::down(), tick_ledger::TickTrace{});
  // The report found the claim in the repository, so the release names its root.
  EXPECT_EQ(all[0].cause, "dead_holder");
  EXPECT_EQ(all[0].repair, "JIV_CLAIMS_ROOT=" + repo.string() + " jiv agents claim release flight:n1 --holder " + holder);
  EXPECT_EQ(all[1].cause, "stale_build") << "explained daemon_down, then the build off main";
  EXPECT_NE(all[1].line.find(" cause=stale_build ("), std::string::npos) << all[1].line;

  // A stuck-work report that cannot be made leaves the release without its root.
  const fs::path bin = t::tree() / "bin";
  // A `ps` that always fails stands in for the real one, which makes collecting the stuck work
  // fail.
  t::write_file(bin / "ps", "#!/bin/sh\necho broken >&2\nexit 1\n");
  // Without the execute bit the script could not be run as a command.
  fs::permissions(bin / "ps", fs::perms::owner_all);
  // PATH is replaced and not extended, so no real `ps` can be found behind the fake one.
  t::EnvScope path("PATH", bin.string());
  // Starts from the unannotated `sweep`, so nothing settled in the first run helps the second.
  std::vector<ArmStatus> again = {sweep};
  explain(again, tick_ledger::DaemonLiveness::down(), tick_ledger::TickTrace{});
  // The cause rests on the tick's detail and the pid probe, so it survives the lost report. Only
  // the root is missing from the command.
  EXPECT_EQ(again[0].cause, "dead_holder");
  EXPECT_EQ(again[0].repair, "jiv agents claim release flight:n1 --holder " + holder);
}

}  // namespace
}  // namespace jiv::arm_repair
