/*
 * Drives the test-run verb mostly from outside: a case starts the jiv-agents binary and judges it
 * by its exit code, its stderr events and the claims left behind. The verb and sh helpers wait for
 * it to finish, while cases that must signal it or run two at once fork and exec it themselves.
 * Other cases call the lane, throttle and wait-field functions in the test process. Claims taken
 * here and claims taken by the spawned verb meet in one scratch claims root, so a claim held by
 * the test makes a spawned whole-suite run wait. Breaker records and claims must therefore be in
 * place before the verb starts.
 */
#include "fleet/test_run/test_run_verb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"

namespace jiv::test_run {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path claims_root() { return t::tree() / "claims-root"; }

// The binary's full path goes first because the forking tests pass element 0 to execv, which does
// no PATH search.
std::vector<std::string> verb_argv(std::vector<std::string> words) {
  words.insert(words.begin(), {t::bin("jiv-agents").string(), "test-run"});
  return words;
}

t::ProcResult verb(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> env = {}) {
  t::RunOptions o;
  o.cwd = t::tree();
  o.env = std::move(env);
  // A bound on the harness side, far below the verb's default budget of 1800 s, so a case that
  // hangs is not left to the verb's own deadline.
  o.timeout_ms = 120000;
  return t::run(verb_argv(std::move(words)), o);
}

// `-- sh -c script` under the scratch claims root.
t::ProcResult sh(const std::string& script, std::vector<std::string> before = {},
                 std::map<std::string, std::optional<std::string>> env = {}) {
  // Options in `before` have to precede `--`; after it they would be part of the child's own
  // command. With {"--timeout", "1"} the words are --timeout 1 --claims-root <root> -- /bin/sh -c
  // <script>.
  std::vector<std::string> w = std::move(before);
  for (const std::string& s : std::vector<std::string>{"--claims-root", claims_root().string(), "--", "/bin/sh", "-c", script})
    w.push_back(s);
  return verb(std::move(w), std::move(env));
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character past the last match's start, so overlapping matches count
  // separately: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes raw text instead of a record so that a test can also store one that does not parse. The
// path comes from this process's environment, and the spawned verb has to resolve the same home to
// see it.
void write_breaker(const std::string& text) {
  const fs::path p = fleet_incident::fleet_stop_path(paths::AgentsHome::from_env());
  t::write_file(p, text);
}

// The generation and reason set here come back in the refusal event as `generation=4 incident=disk
// full`, so a change to either must be made in the breaker test too.
void stop_holding(std::vector<std::string> holds) {
  fleet_incident::IncidentRecord r;
  r.state = "stopped";
  r.generation = 4;
  r.changed_at = "2026-01-01T00:00:00Z";
  r.changed_by = "operator";
  r.reason = "disk full";
  r.scopes = std::move(holds);
  write_breaker(fleet_incident::record_text(r));
}

TEST(TestRunVerb, ArgumentErrorsAreOneLineAndExitTwo) {
  // The cases also fix which error wins: `--timeout 5` alone is a missing separator, while a bare
  // `--timeout` is reported for its missing value first. The twenty-digit number exceeds the
  // largest 64-bit value, 18446744073709551615, and must be refused, not wrapped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "jiv-agents test-run: missing `--` argv separator\n"},
      {{"--timeout", "5"}, "jiv-agents test-run: missing `--` argv separator\n"},
      {{"--timeout=5", "--", "true"}, "jiv-agents test-run: unrecognized argument before `--`: --timeout=5\n"},
      {{"--timeout", "-5", "--", "true"}, "jiv-agents test-run: --timeout: not a number: -5\n"},
      {{"--timeout", "+", "--", "true"}, "jiv-agents test-run: --timeout: not a number: +\n"},
      {{"--timeout", "99999999999999999999", "--", "true"},
       "jiv-agents test-run: --timeout: not a number: 99999999999999999999\n"},
      {{"--timeout"}, "jiv-agents test-run: --timeout needs a value\n"},
      {{"--claims-root"}, "jiv-agents test-run: --claims-root needs a value\n"},
      {{"--"}, "jiv-agents test-run: empty argv after `--`\n"},
  };
  for (const auto& [words, line] : cases) {
    auto r = verb(words);
    EXPECT_EQ(r.exit_code, 2) << line;
    // Compares all of stderr, so an extra event line printed before the refusal would fail the
    // case as well.
    EXPECT_EQ(r.err, line);
  }
  // A leading plus is accepted when digits follow it, unlike the bare "+" above.
  auto plus = sh("exit 0", {"--timeout", "+30"});
  EXPECT_EQ(plus.exit_code, 0) << plus.err;
}

TEST(TestRunVerb, TheSubVerbsAreTheCargoDoors) {
  for (const char* sub : {"run-admit", "build-admit"}) {
    // A pid without a worktree must be refused by both doors, each naming itself in the message.
    const auto bad = verb({sub, "--cargo-pid", "1"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err, std::string("jiv-agents test-run ") + sub + ": --worktree is required\n");
    // The user's own cargo: admitted at once, by both doors.
    auto r = verb({sub, "--cargo-pid", std::to_string(getpid()), "--worktree", t::tree().string()},
                  {{"CLAUDECODE", std::nullopt}, {"JIV_AGENT_SELF", std::nullopt}, {"TMPDIR", t::tree().string()}});
    EXPECT_EQ(r.exit_code, 0) << sub << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
  // The doors were given no --claims-root, so the slot is looked up with no root instead of the
  // scratch one. The expected holder joins the worktree and the pid passed as --cargo-pid, which
  // is this test process.
  EXPECT_EQ(claims::status("build:cargo", std::nullopt).second->holder,
            "cargo:" + t::tree().string() + ":" + std::to_string(getpid()))
      << "the build door's user build took the first compile slot";
}

TEST(TestRunVerb, BuildsIsTheCargoBuildsView) {
  const auto bad = verb({"builds", "--verbose"});
  EXPECT_EQ(bad.exit_code, 2);
  // The message speaks as `jiv doctor builds`, so a change to that command's usage text shows up
  // here.
  EXPECT_EQ(bad.err, "jiv doctor builds: unrecognized argument: --verbose. usage: jiv doctor builds [--json|-J]\n");
  const auto shown = verb({"builds", "-J"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // rfind with position 0 can match only at the start of the text, which makes this a prefix
  // check.
  EXPECT_EQ(shown.out.rfind("{\"load\":", 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find("\"jobs\":[]"), std::string::npos) << shown.out;
}

TEST(TestRunVerb, TheChildsStatusComesBack) {
  // The last script kills its own shell with signal 11, which comes back as 128 + 11 = 139.
  const std::pair<const char*, int> cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -SEGV $$", 139}};
  for (const auto& [script, code] : cases) {
    auto r = sh(script);
    EXPECT_EQ(r.exit_code, code) << script << "\n" << r.err;
    EXPECT_EQ(count(r.err, "test_run: suite_started run="), 1u) << r.err;
    EXPECT_EQ(count(r.err, "test_run: suite_cleanup_complete run="), 1u) << r.err;
  }
}

TEST(TestRunVerb, AWholeSuiteRunHoldsTheSuiteClaimAndATargetedOneDoesNot) {
  // A plain script is a whole suite: the claim is held while it runs and
  // released after the group is gone.
  auto whole = sh("echo full=$JIV_TEST_FULL; echo owner=$JIV_TEST_OWNER_PID");
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_NE(whole.out.find("full=1\n"), std::string::npos);
  const auto cleanup = whole.err.find("suite_cleanup_complete"), released = whole.err.find("suite_released");
  ASSERT_NE(released, std::string::npos) << whole.err;
  // The claim may be given up only after the group is cleaned up; released earlier, it would let
  // the next suite start beside processes of this one.
  EXPECT_LT(cleanup, released);
  EXPECT_EQ(count(whole.err, "suite_released"), 1u);
  EXPECT_EQ(claims::status("test:suite", claims_root()).first, claims::ClaimState::Free);
  // The owner passed on is the verb itself, whose pid leads the run id.
  const auto run = whole.err.find(" run=") + 5;
  // Takes the digits between " run=", which is five characters long, and the first dash: "
  // run=812-..." yields "812".
  const std::string verb_pid = whole.err.substr(run, whole.err.find('-', run) - run);
  EXPECT_NE(whole.out.find("owner=" + verb_pid + "\n"), std::string::npos) << whole.out;

  // pytest on an existing file selects part of a suite.
  const fs::path bin = t::tree() / "bin";
  t::write_file(bin / "pytest", "#!/bin/sh\necho full=$JIV_TEST_FULL\n");
  fs::permissions(bin / "pytest", fs::perms::owner_all);
  t::write_file(t::tree() / "test_one.py", "");
  auto targeted = verb({"--claims-root", claims_root().string(), "--", "pytest", "test_one.py"},
                       {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_EQ(targeted.exit_code, 0) << targeted.err;
  EXPECT_EQ(targeted.out, "full=\n");
  EXPECT_EQ(count(targeted.err, "suite_released"), 0u) << targeted.err;
}

TEST(TestRunVerb, ADeclaredOwnerCountsOnlyWhileItsStartTimeHolds) {
  const auto me = static_cast<std::uint32_t>(getpid());
  const auto birth = process_proof::process_start_time(me);
  ASSERT_TRUE(birth);
  // The flag tells whether the run must take the claim itself. A pid alone could have been reused
  // by another process, so the start time must match too: the exact value makes this a nested run
  // under a living owner, and one shifted by 10,000,000 makes the declaration void.
  const std::pair<std::uint64_t, bool> cases[] = {{*birth, false}, {*birth + 10'000'000, true}};
  for (const auto& [declared_birth, claims] : cases) {
    auto r = sh("echo owner=$JIV_TEST_OWNER_PID birth=$JIV_TEST_OWNER_BIRTH", {},
                {{"JIV_TEST_OWNER_PID", std::to_string(me)}, {"JIV_TEST_OWNER_BIRTH", std::to_string(declared_birth)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, "suite_released") == 1, claims) << declared_birth << "\n" << r.err;
    if (!claims) {
      EXPECT_EQ(r.out, "owner=" + std::to_string(me) + " birth=" + std::to_string(declared_birth) + "\n")
          << "a nested run passes its living owner on unchanged";
    }
  }
}

TEST(TestRunVerb, AProcessOutlivingTheChildIsNamedAndKilled) {
  const fs::path pidfile = t::tree() / "leftover.pid";
  // A non-interactive shell has no job control, so the background sleep stays in the shell's
  // process group and lives on after the shell exits.
  auto r = sh("sleep 300 & echo $! > " + pidfile.string() + "; exit 0");
  // The script itself exits 0; the leak alone turns the result into 1.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(count(r.err, "test_run: suite_leaked run="), 1u) << r.err;
  EXPECT_NE(r.err.find(" count=1 commands="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("jiv-agents test-run: suite leaked 1 member(s) past the leader: "), std::string::npos);
  EXPECT_NE(r.err.find("sleep 300"), std::string::npos) << r.err;
  std::ifstream in(pidfile);
  pid_t left = 0;
  in >> left;
  ASSERT_GT(left, 0);
  // Signal 0 delivers nothing and only tests whether the pid can be signalled, so a nonzero result
  // is the expected one here.
  EXPECT_NE(::kill(left, 0), 0) << "the group was killed with the leftover in it";
}

TEST(TestRunVerb, TheDeadlineKillsTheGroup) {
  auto r = sh("sleep 300", {"--timeout", "1"});
  EXPECT_EQ(r.exit_code, 124) << r.err;
  // The queued seconds depend on how busy the machine is; the rest of the two lines does not.
  const auto at = r.err.find("jiv-agents test-run: TIMEOUT after 1s running the argv (");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Searching from `at` requires this text to come after the TIMEOUT opening, with the varying
  // seconds skipped in between.
  EXPECT_NE(r.err.find("s queued for the test:suite claim before that); process group killed\n"
                       "jiv-agents test-run:   narrow the target, or raise the budget: "
                       "JIV_TEST_TIMEOUT_SECONDS=<secs> jiv doctor test ...\n",
                       at),
            std::string::npos)
      << r.err;
  // A run ended by its deadline must give the claim back as a normal one does, or later suites
  // would wait on it.
  EXPECT_EQ(claims::status("test:suite", claims_root()).first, claims::ClaimState::Free);
}

TEST(TestRunVerb, SigintDuringTheRunKillsTheGroup) {
  const fs::path started = t::tree() / "started";
  // The shell writes its pid under a temporary name and renames it, so once `started` exists the
  // pid is complete. Written directly, the file could be seen while still empty.
  auto argv = verb_argv({"--claims-root", claims_root().string(), "--", "/bin/sh", "-c",
                         "echo $$ > " + started.string() + ".tmp; mv " + started.string() + ".tmp " +
                             started.string() + "; sleep 300"});
  // These pointers refer into the strings of argv, which must stay unchanged until execv; the
  // closing null marks the end of the list.
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::execv(cargv[0], cargv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t child = 0;
  std::ifstream(started) >> child;
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The verb must catch the signal and exit by itself with 128 + 2 = 130; dying of SIGINT would
  // fail this check.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(::kill(child, 0), 0) << "the child's group is gone";
}

TEST(TestRunVerb, TheFleetBreakerHoldsTests) {
  // The stop is real but its scope leaves tests out, so the state alone must not cause a refusal.
  stop_holding({"merges"});
  auto merges_only = sh("exit 0");
  EXPECT_EQ(merges_only.exit_code, 0) << "a stop that holds only merges lets tests run\n" << merges_only.err;

  stop_holding({"tests"});
  auto held = sh("exit 0");
  EXPECT_EQ(held.exit_code, 90);
  EXPECT_NE(held.err.find(" reason=fleet-stop generation=4 incident=disk full\n"), std::string::npos) << held.err;
  EXPECT_EQ(count(held.err, "suite_started"), 0u);

  // A breaker that cannot be read blocks the run instead of counting as no stop, with 91 to tell
  // it apart from the 90 of a real hold.
  write_breaker("{not json");
  auto unreadable = sh("exit 0");
  EXPECT_EQ(unreadable.exit_code, 91);
  EXPECT_NE(unreadable.err.find("test_run: suite_refused run="), std::string::npos);
  EXPECT_NE(unreadable.err.find(" reason=fleet-stop-unavailable detail="), std::string::npos) << unreadable.err;
  EXPECT_EQ(count(unreadable.err, "suite_started"), 0u);
}

TEST(TestRunVerb, AFailedStartReleasesTheClaim) {
  auto r = verb({"--claims-root", claims_root().string(), "--", (t::tree() / "no-such-program").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("test_run: suite_cleanup_failed run="), std::string::npos);
  EXPECT_NE(r.err.find(" stage=spawn error=No such file or directory\n"), std::string::npos) << r.err;
  // On this path the claim is freed without a suite_released event, so the claim store has to be
  // asked directly.
  EXPECT_EQ(count(r.err, "suite_released"), 0u);
  EXPECT_EQ(claims::status("test:suite", claims_root()).first, claims::ClaimState::Free);
}

TEST(TestRunVerb, TwoWholeSuitesNeverRunTogether) {
  const fs::path inside = t::tree() / "inside", overlap = t::tree() / "overlap";
  // mkdir fails when the directory is already there, so a script that starts during the other's
  // one-second sleep leaves the overlap file behind. In turn, each script makes and removes the
  // directory undisturbed.
  const std::string script = "mkdir " + inside.string() + " || touch " + overlap.string() + "; sleep 1; rmdir " +
                             inside.string();
  // Both runs are forked before either is waited for; waiting inside the first loop would put them
  // in sequence and prove nothing.
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto argv = verb_argv({"--claims-root", claims_root().string(), "--", "/bin/sh", "-c", script});
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> cargv;
      for (auto& s : argv) cargv.push_back(s.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The script ends with rmdir, so its exit status also shows that the directory was still there
    // to remove.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(fs::exists(overlap)) << "the second run's child started while the first one's ran";
}

// The claim is recorded under this test process's pid, so it counts as live while the test runs. A
// failed ASSERT here returns from this helper but does not stop the calling test.
void hold(const std::string& key, const std::string& holder) {
  claims::AcquireOpts o;
  // Ten minutes; the wait-field test relies on more than 500 s of it being left.
  o.ttl_ms = 600'000;
  o.root = claims_root();
  ASSERT_TRUE(claims::acquire(key, holder, o).acquired()) << key;
}

TEST(SuiteWait, TheLaneIsThePriorityGrantThenFullThenNormal) {
  // Resolved first so that a symlink in the temporary directory's path cannot make the comparison
  // with the grant's path fail.
  const fs::path checkout = fs::canonical(t::tree());
  EXPECT_FALSE(priority_lane(claims_root())) << "no grant claim, no grant";
  hold("test:priority", "worktree:" + checkout.string());
  const auto grant = priority_lane(claims_root());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->path, checkout);
  // Lane 0 is priority, 3 normal and 4 full. The granted checkout keeps lane 0 even at 5000 s of
  // an 1800 s budget, but a directory below it does not share the grant. For the others the
  // budget's end is exclusive: 1799 s is still full, 1800 s is normal, and a zero budget is normal
  // from the start.
  struct Case {
    std::optional<fs::path> checkout;
    std::uint64_t waited, timeout;
    int lane;
  } cases[] = {
      {checkout, 5000, 1800, 0},
      {checkout / "sub", 0, 1800, 4},
      {std::nullopt, 0, 1800, 4},
      {std::nullopt, 1799, 1800, 4},
      {std::nullopt, 1800, 1800, 3},
      {std::nullopt, 0, 0, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(suite_lane(c.checkout, grant, c.waited, c.timeout), c.lane) << c.checkout.value_or("-") << " " << c.waited;

  // A holder that is not a checkout grant is no grant.
  ASSERT_TRUE(claims::release("test:priority", "worktree:" + checkout.string(), claims_root(), std::nullopt));
  hold("test:priority", "session:abc");
  EXPECT_FALSE(priority_lane(claims_root()));
}

TEST(SuiteWait, AReportComesOncePer30sUnlessTheLaneChanges) {
  WaitThrottle w;
  // Made-up times let the test step through a minute without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  EXPECT_TRUE(w.due(4, std::nullopt, t0));
  EXPECT_FALSE(w.due(4, std::nullopt, t0 + seconds(29)));
  EXPECT_TRUE(w.due(4, 1, t0 + seconds(29))) << "a new yield lane reports at once";
  // This report comes one second after the last and restarts the interval: 59 is then 29 s later
  // and too early, while 60 is exactly 30 s later and due.
  EXPECT_TRUE(w.due(3, 1, t0 + seconds(30))) << "a new lane reports at once";
  EXPECT_FALSE(w.due(3, 1, t0 + seconds(59)));
  EXPECT_TRUE(w.due(3, 1, t0 + seconds(60)));
}

TEST(SuiteWait, TheWaitFieldsNameTheHolderAndTheTicket) {
  // With no queue place, yield lane or grant, the position, queued, yielding_to and priority
  // fields are left out, whereas unknown holder details are kept as "-".
  auto free = suite_wait_fields(claims_root(), std::nullopt, 3, 4, std::nullopt, std::nullopt);
  EXPECT_EQ(free, (Fields{{"claim", "test:suite"},
                          {"holder", "-"},
                          {"pid", "-"},
                          {"host", "-"},
                          {"holder_state", "free"},
                          {"holder_left_s", "-"},
                          {"lane", "full"},
                          {"waited_s", "3"}}));
  hold("test:suite", "test-run:1:2");
  auto held = suite_wait_fields(claims_root(), QueuePlace{1, 2}, 7, 3, 0, fs::path("/src/a"));
  // The map gives lookup by name but sorts the keys, so the order of the fields is checked on
  // `held` itself below.
  std::map<std::string, std::string> f(held.begin(), held.end());
  EXPECT_EQ(f["holder"], "test-run:1:2");
  EXPECT_EQ(f["pid"], std::to_string(getpid()));
  EXPECT_EQ(f["holder_state"], "live");
  EXPECT_GT(std::stoll(f["holder_left_s"]), 500);
  std::vector<std::string> keys;
  for (const auto& [k, v] : held) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claim", "holder", "pid", "host", "holder_state", "holder_left_s", "position",
                                            "queued", "yielding_to", "lane", "priority", "waited_s"}));
  EXPECT_EQ(f["yielding_to"], "priority");
  EXPECT_EQ(f["lane"], "normal");
  EXPECT_EQ(f["priority"], "/src/a");
}

TEST(SuiteWait, AClaimStoreErrorEndsTheRunWithTwo) {
  // A claims root that is a plain file: no queue can be entered and no claim written.
  const fs::path root = t::tree() / "not-a-dir";
  t::write_file(root, "");
  auto r = verb({"--claims-root", root.string(), "--", "/bin/sh", "-c", "exit 0"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // Failing to enter the queue is only a warning and the run goes on without a place; the claim
  // error that follows is what ends it with 2.
  EXPECT_NE(r.err.find("test_run: claim queue enter failed on "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; waiting unordered. remedy: check the directory's permissions or free disk space\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("jiv-agents test-run: claim error: "), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "suite_started"), 0u);
}

TEST(SuiteWait, SigtermWhileWaitingEndsTheWaitAndLeavesNoTicket) {
  // Held by the test to the end, so the spawned whole-suite run can do nothing but wait.
  hold("test:suite", "someone-else");
  const fs::path err = t::tree() / "err.log", ran = t::tree() / "ran";
  auto argv = verb_argv({"--claims-root", claims_root().string(), "--", "/bin/sh", "-c", "touch " + ran.string()});
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    // Stderr goes to a file so that the test can read the wait messages while the verb is still
    // running.
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const auto read_err = [&] {
    std::ifstream in(err);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The checks below read one snapshot, so the wait continues until the closing sentence of the
  // notice is there.
  while (read_err().find("CI runs every suite on every PR.\n") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string waiting = read_err();
  EXPECT_NE(waiting.find("test_run: suite_waiting run="), std::string::npos);
  EXPECT_NE(waiting.find(" claim=test:suite holder=someone-else pid=" + std::to_string(getpid())), std::string::npos)
      << waiting;
  EXPECT_NE(waiting.find(" holder_state=live "), std::string::npos) << waiting;
  // The single ticket is this run's own, at position 0; the holder of the claim is not counted in
  // the queue.
  EXPECT_NE(waiting.find(" position=0 queued=1 lane=full waited_s="), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("test_run: this run selects a whole crate suite, so it waits while targeted runs are queued, "
                         "for at most 1800s, then queues in arrival order."),
            std::string::npos);
  // A targeted run started meanwhile takes no claim, so it runs while the whole suite waits.
  const fs::path bin = t::tree() / "bin";
  t::write_file(bin / "pytest", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "pytest", fs::perms::owner_all);
  auto targeted = verb({"--claims-root", claims_root().string(), "--", "pytest", "tests/a.py::test_x"},
                       {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(targeted.exit_code, 0) << targeted.err;
  EXPECT_EQ(count(targeted.err, "suite_waiting"), 0u);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // SIGTERM is 15, so the code is 128 + 15 = 143, returned by a normal exit after the wait was
  // cleaned up.
  EXPECT_EQ(WEXITSTATUS(status), 143);
  const std::string all = read_err();
  EXPECT_NE(all.find("test_run: suite_wait_interrupted run="), std::string::npos) << all;
  EXPECT_NE(all.find(" signal=15\n"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists(ran)) << "the child never ran";
  // The wait was far shorter than the 1800 s budget, so its ticket stood in the `full` lane and
  // that is the directory to inspect.
  const fs::path queue = claim_queue::lane_dir_for(*claims::claim_path("test:suite", claims_root()), "full");
  auto scan = claim_queue::scan(queue);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_TRUE(scan->live.empty()) << "the ticket left with the wait";
}

}  // namespace
}  // namespace jiv::test_run
