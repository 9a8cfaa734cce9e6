#include "loopcheck/reads/bounded_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::bounded_run {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A killed process may linger as a zombie until its new parent reaps it.
bool alive(pid_t p) {
  // Up to 300 looks 10 ms apart give a killed process about 3 s to go; true means that it was
  // there at every look.
  for (int attempt = 0; attempt < 300; ++attempt) {
    std::string stat = jiv::testing::read_file("/proc/" + std::to_string(p) + "/stat");
    // The command name stands in parentheses and may itself contain one, so the last ")" is the
    // sure mark. The state letter comes two characters later: in "42 (sleep) Z 1" it is the Z.
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(BoundedRead, TinyTimeoutsStartNothing) {
  fs::path marker = jiv::testing::tree() / "ran";
  // Zero and exactly 1 ms, the largest time-out that is still refused.
  for (auto t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1000000)}) {
    auto r = bounded_read("/bin/sh", {"-c", "touch " + marker.string()}, jiv::testing::tree(), "probe", t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GhReadError::Kind::budget_refused);
    EXPECT_EQ(r.error().render(), "external read 'probe' was not run: the fire budget was spent before the read");
    EXPECT_EQ(bounded_read_diagnostic("git", r.error()),
              "loop-check: git: external read 'probe' outcome=budget_refused elapsed_s=- stderr_tail=\"\"");
  }
  // The marker shows that no shell ran at all, not just that an error came back.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(BoundedRead, NonZeroExitKeepsStdoutAndTheStderrTail) {
  // 5000 bytes go to stderr, so the expected 2000 show the cut, while exit status 3 shows that a
  // failing program is still a successful read.
  auto r = bounded_read("/bin/sh", {"-c", "printf out; head -c 5000 /dev/zero | tr '\\0' e >&2; exit 3"},
                        jiv::testing::tree(), "x", std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, std::string(2000, 'e'));
}

TEST(BoundedRead, TimeoutKillsTheWholeGroupEvenWithAPipeHeldOpen) {
  fs::path pidfile = jiv::testing::tree() / "grandchild.pid";
  // The background sleep inherits the output pipes and stays in the shell's group, so both the
  // pipe and the process would outlast a kill aimed at the shell alone.
  auto r = bounded_read("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidfile.string() + "; echo slow >&2; sleep 30"},
                        jiv::testing::tree(), "gh_version_probe", milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GhReadError::Kind::timeout);
  ASSERT_TRUE(r.error().elapsed);
  EXPECT_GE(*r.error().elapsed, milliseconds(300));
  // Only the start is compared, because the seconds that follow vary from run to run.
  EXPECT_EQ(r.error().render().rfind("external read 'gh_version_probe' timed out after ", 0), 0u);
  pid_t grandchild = std::stoi(jiv::testing::read_file(pidfile));
  EXPECT_FALSE(alive(grandchild));
}

TEST(BoundedRead, ExitedChildLeavesNoGroupBehindAndIsNotHeldByItsPipe) {
  fs::path pidfile = jiv::testing::tree() / "left.pid";
  // The shell ends at once while its sleep holds stdout for 30 s. Waiting for the pipe to close
  // would run into the 20 s limit and fail the read.
  auto r = bounded_read("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidfile.string() + "; echo done"},
                        jiv::testing::tree(), "x", std::chrono::seconds(20));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_FALSE(alive(std::stoi(jiv::testing::read_file(pidfile))));
}

TEST(BoundedRead, OutputOverTheCapFailsWithItsLabel) {
  // 70000000 bytes is just over the cap of 64 MiB, which is 67108864.
  auto r = bounded_read("/bin/sh", {"-c", "head -c 70000000 /dev/zero"}, jiv::testing::tree(), "pr_view",
                        std::chrono::seconds(60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GhReadError::Kind::failed);
  EXPECT_EQ(r.error().label, "pr_view");
}

TEST(BoundedRead, WaitedOn) {
  struct Case {
    GhReadError::Kind kind;
    std::string detail, want;
  };
  // The third row has the text of the second with another kind, and the fourth shows the budget
  // text winning over the kind.
  const Case cases[] = {
      {GhReadError::Kind::timeout, "dial: i/o timeout", "network"},
      {GhReadError::Kind::failed, "HTTP 403: forbidden", "github"},
      {GhReadError::Kind::timeout, "HTTP 403", "unknown"},
      {GhReadError::Kind::unrunnable, "gh budget: locked", "budget_lock"},
      {GhReadError::Kind::failed, "boom", "unknown"},
  };
  for (const auto& c : cases) {
    GhReadError e{"l", c.detail, std::nullopt, c.kind, std::nullopt};
    EXPECT_EQ(e.waited_on(), c.want) << c.detail;
  }
}

TEST(ProbeGh, AbsentFoundAndUnstartable) {
  // The script exists and is executable but its interpreter does not exist, so the spawn fails
  // with the same error as for a missing program.
  fs::path script = jiv::testing::tree() / "bin" / "gh-broken";
  jiv::testing::write_file(script, "#!/nonexistent/interpreter\n");
  ::chmod(script.c_str(), 0755);
  // A bare name goes through the PATH search, while the next case has a slash and is looked up
  // directly.
  auto absent = probe_gh_bin("jiv-no-such-gh-program", jiv::testing::tree());
  EXPECT_EQ(absent.word(), "absent");
  EXPECT_EQ(probe_gh_bin((jiv::testing::tree() / "missing").string(), jiv::testing::tree()).word(), "absent");
  auto broken = probe_gh_bin(script.string(), jiv::testing::tree());
  EXPECT_EQ(broken.word(), "spawn_trouble");
  EXPECT_EQ(broken.detail_str(), "NotFound");
  // It exits non-zero, which does not matter: starting is enough to be found.
  EXPECT_EQ(probe_gh_bin("/bin/false", jiv::testing::tree()).word(), "found");
}

TEST(ProbeGh, AStartedProbeIsAnsweredAtOnceAndWaitedForWhenTheScopeEnds) {
  const fs::path dir = jiv::testing::tree() / "pending";
  fs::create_directories(dir);
  const fs::path gh = dir / "gh";
  // The stand-in answers only once the test lets it, then leaves a mark.
  jiv::testing::write_file(gh, "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.01; done\n: > done\n");
  ::chmod(gh.c_str(), 0755);
  {
    PendingProbes scope;
    EXPECT_EQ(probe_gh_bin(gh.string(), dir).kind, GhProbeOutcome::Kind::found);
    EXPECT_FALSE(fs::exists(dir / "done"));
    // Written inside the scope, so that the wait at its end sees the script finish instead of
    // reaching the time-out and killing it.
    jiv::testing::write_file(dir / "go", "");
  }
  EXPECT_TRUE(fs::exists(dir / "done")) << "the scope waits for the probe's child to finish";
}

TEST(ProbeGh, AnEarlyProbeAnswersAsTheProbeAndOneNeverAskedIsKilled) {
  const fs::path dir = jiv::testing::tree() / "early";
  fs::create_directories(dir);
  const fs::path gh = dir / "gh";
  // The rename makes the pid file appear with its content complete, and exec keeps that pid for
  // the sleep.
  jiv::testing::write_file(gh, "#!/bin/sh\necho $$ > pid.tmp && mv pid.tmp pid\nexec sleep 300\n");
  ::chmod(gh.c_str(), 0755);
  {
    EarlyProbe absent("jiv-no-such-gh-program", dir);
    EXPECT_EQ(absent.outcome().word(), "absent");
  }
  {
    // The loop below waits for the pid file, so the script is known to be running when the unasked
    // probe is destroyed.
    EarlyProbe unasked(gh.string(), dir);
    while (!fs::exists(dir / "pid")) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(alive(std::stoi(jiv::testing::read_file(dir / "pid"))));
}

TEST(ReadBounds, UnarmedArmedAndSpent) {
  read_bounds::disarm();
  EXPECT_EQ(read_bounds::stopgate_read_timeout(), milliseconds(30000));
  EXPECT_EQ(read_bounds::clamp_to_fire_deadline(milliseconds(60000)), milliseconds(60000));
  read_bounds::arm(1200);
  EXPECT_EQ(read_bounds::stopgate_read_timeout(), milliseconds(1200));
  // With the deadline 1 ms in the past, the read time-out drops to 1 ms, which bounded_read
  // refuses, while the clamp keeps a floor of 250 ms.
  read_bounds::arm_at(0, std::chrono::steady_clock::now() - milliseconds(1));
  EXPECT_EQ(read_bounds::stopgate_read_timeout(), milliseconds(1));
  EXPECT_EQ(read_bounds::clamp_to_fire_deadline(milliseconds(60000)), milliseconds(250));
  EXPECT_EQ(read_bounds::stopgate_fire_remaining_ms(), 0u);
  read_bounds::arm_at(0, std::chrono::steady_clock::now() + milliseconds(10000));
  // The margin of 16 s is more than the 10 s left, so the time before the drain counts as spent
  // although the deadline is still ahead.
  read_bounds::set_margin(16000);
  EXPECT_TRUE(read_bounds::stopgate_pre_drain_spent());
  EXPECT_EQ(read_bounds::stopgate_read_timeout(), milliseconds(1));
  read_bounds::arm_at(100, std::chrono::steady_clock::now() + milliseconds(10000));
  EXPECT_EQ(read_bounds::stopgate_drain_timeout(), milliseconds(250));
  read_bounds::disarm();
  read_bounds::arm(0);
  read_bounds::disarm();
  EXPECT_FALSE(read_bounds::stopgate_pre_drain_spent());
}

TEST(GlobalEvents, TheGlobalJournalFollowsTheStateRootAndOnlyWithoutOneTheHome) {
  const fs::path home = jiv::testing::tree() / "home-of-user";
  const fs::path state = jiv::testing::tree() / "own-state";
  jiv::testing::EnvScope h({{"HOME", home.string()}, {"JIV_STATE_DIR", state.string()}});
  EXPECT_EQ(default_global_events_path(), state / "events.jsonl");
  // Removes the state root alone; the home set by the outer scope stays in force.
  jiv::testing::EnvScope unset("JIV_STATE_DIR", std::nullopt);
  EXPECT_EQ(default_global_events_path(), home / ".jiv" / "events.jsonl");
}

}  // namespace
}  // namespace jiv::loopcheck::bounded_run
