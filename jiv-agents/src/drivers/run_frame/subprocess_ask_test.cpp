#include "drivers/run_frame/subprocess_ask.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::subprocess_ask {
namespace {

namespace fs = std::filesystem;

// Starts `/bin/sh -c script`, in a group of its own when `own_group`.
pid_t start_sh(const std::string& script, bool own_group = true) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) process_group_hook();
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The child writes `ready` once its traps are set, so a signal never races the shell's start.
void wait_for_file(const fs::path& p) {
  while (!fs::exists(p)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(AskWatchdog, AbsentOrZeroTimeoutStartsNothing) {
  for (auto t : {std::optional<std::chrono::nanoseconds>{}, std::optional<std::chrono::nanoseconds>{0}}) {
    auto w = AskWatchdog::spawn(1, t);
    EXPECT_FALSE(w.fired());
    w.disarm();
    w.disarm();
    w.join();
    EXPECT_FALSE(w.fired());
  }
}

TEST(AskWatchdog, DisarmBeforeTheTimeoutSendsNothing) {
  const fs::path mark = jiv::testing::tree() / "term-seen";
  pid_t pid = start_sh("trap 'echo x > " + mark.string() + "; exit 0' TERM; sleep 0.2; exit 3");
  auto w = AskWatchdog::spawn(static_cast<std::uint32_t>(pid), std::chrono::hours(1));
  auto r = wait_with_grace(pid, 5.0);
  w.disarm();
  w.join();
  EXPECT_FALSE(w.fired());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.killed);
  EXPECT_FALSE(fs::exists(mark));
}

TEST(AskWatchdog, TimeoutEndsTheGroupWithTermThenKill) {
  const fs::path dir = jiv::testing::tree() / "wd";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string script;
    int code;
  };
  // The obeying child exits on SIGTERM with its own code; the stubborn one, and
  // the grandchild it left in its group, end only on SIGKILL.
  const Case cases[] = {
      {"obeys", "trap 'exit 7' TERM; touch " + (dir / "obeys").string() + "; while :; do sleep 0.05; done", 7},
      {"stubborn",
       "trap '' TERM; (trap '' TERM; echo $$ > /dev/null; while :; do sleep 0.05; done) & echo $! > " +
           (dir / "grandchild").string() + "; touch " + (dir / "stubborn").string() + "; while :; do sleep 0.05; done",
       -1},
  };
  for (const auto& c : cases) {
    pid_t pid = start_sh(c.script);
    wait_for_file(dir / c.name);
    auto w = AskWatchdog::spawn(static_cast<std::uint32_t>(pid), std::chrono::milliseconds(50));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.name;
    w.disarm();
    w.join();
    EXPECT_TRUE(w.fired()) << c.name;
    if (c.code >= 0) {
      ASSERT_TRUE(WIFEXITED(status)) << c.name;
      EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
      EXPECT_EQ(WTERMSIG(status), SIGKILL) << c.name;
      std::ifstream g(dir / "grandchild");
      pid_t gc = 0;
      g >> gc;
      ASSERT_GT(gc, 0);
      // The grandchild was killed with its group; it may linger as a zombie of init briefly.
      for (int i = 0; i < 200 && ::kill(gc, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream st("/proc/" + std::to_string(gc) + "/stat");
      std::string line;
      std::getline(st, line);
      EXPECT_TRUE(line.empty() || line.find(") Z") != std::string::npos) << line;
    }
  }
}

TEST(WaitWithGrace, SignalDeathAndKillPhase) {
  // Killed by a signal during the grace: (-1, false).
  pid_t a = start_sh("kill -9 $$");
  auto ra = wait_with_grace(a, 5.0);
  EXPECT_EQ(ra.exit_code, -1);
  EXPECT_FALSE(ra.killed);
  // Exits on its own code only after SIGTERM: phase 2 gives (code, false).
  const fs::path ready = jiv::testing::tree() / "grace-ready";
  pid_t b = start_sh("trap 'exit 4' TERM; touch " + ready.string() + "; while :; do sleep 0.05; done");
  wait_for_file(ready);
  auto rb = wait_with_grace(b, 0.0);
  EXPECT_EQ(rb.exit_code, 4);
  EXPECT_FALSE(rb.killed);
}

// The reap notices the child's end when it comes, not at a later tick: a wait
// on a child that takes its time costs one status check before it exits and
// one after, however long it runs (checking on a tick would take one per tick).
TEST(WaitWithGrace, ChildsEndIsNoticedWithoutWaitingForATick) {
  struct Case {
    const char* what;
    std::string script;
    double grace;
    std::int32_t code;
    int most_checks;  // one at the start of each phase it reaches, one when it exits
  };
  const fs::path ready = jiv::testing::tree() / "slow-term-ready";
  const Case cases[] = {
      {"exits during the grace", "sleep 0.5; exit 6", 5.0, 6, 2},
      {"exits slowly after SIGTERM",
       "trap 'sleep 0.5; exit 4' TERM; touch " + ready.string() + "; while :; do sleep 0.05; done", 0.0, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = start_sh(c.script);
    if (c.grace == 0.0) wait_for_file(ready);
    int checks = 0;
    auto r = wait_with_grace(pid, c.grace, checks);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_FALSE(r.killed);
    EXPECT_GE(checks, 1);
    EXPECT_LE(checks, c.most_checks);
  }
}

TEST(WaitWithGrace, ChildInOurOwnGroupIsNeverSignalled) {
  // Without the start hook the child shares our group: nothing is sent, and the
  // reaping gives up with (-9, true) leaving it running.
  const fs::path ready = jiv::testing::tree() / "shared-ready";
  pid_t pid = start_sh("touch " + ready.string() + "; exec sleep 30", false);
  wait_for_file(ready);
  auto r = wait_with_grace(pid, 0.0);
  EXPECT_EQ(r.exit_code, -9);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(SigintForwarder, ForwardsEachCtrlCToTheGroup) {
  const fs::path dir = jiv::testing::tree() / "int";
  fs::create_directories(dir);
  const fs::path count = dir / "count";
  pid_t pid = start_sh("n=0; trap 'n=$((n+1)); echo $n > " + count.string() + "; [ $n -ge 2 ] && exit 0' INT; touch " +
                       (dir / "ready").string() + "; while :; do sleep 0.05; done");
  wait_for_file(dir / "ready");
  {
    auto f = SigintForwarder::install(pid);
    EXPECT_FALSE(ASK_INTERRUPTED.load());
    ::raise(SIGINT);
    while (jiv::testing::read_file(count) != "1\n") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::raise(SIGINT);
    auto r = wait_with_grace(pid, 5.0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(ASK_INTERRUPTED.load());
  }
  EXPECT_EQ(ASK_CHILD_PGID.load(), 0);
  EXPECT_EQ(jiv::testing::read_file(count), "2\n");
  // After the release the default disposition is back.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SigintForwarder, IgnoredCtrlCStaysIgnored) {
  ::signal(SIGINT, SIG_IGN);
  const fs::path mark = jiv::testing::tree() / "ign-int";
  pid_t pid = start_sh("trap 'touch " + mark.string() + "' INT; sleep 0.3");
  {
    auto f = SigintForwarder::install(pid);
    EXPECT_EQ(ASK_CHILD_PGID.load(), 0);
    ::raise(SIGINT);
    wait_with_grace(pid, 5.0);
    EXPECT_FALSE(ASK_INTERRUPTED.load());
  }
  EXPECT_FALSE(fs::exists(mark));
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
}

TEST(ResolveAskCwd, CanonicalFallbackAndDeletedCurrentDirectory) {
  const fs::path base = fs::canonical(jiv::testing::tree());
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  const fs::path before = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(resolve_ask_cwd(std::string("link")), (base / "real").string());
  EXPECT_EQ(resolve_ask_cwd(std::string("/no/such/dir")), "/no/such/dir");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_ask_cwd(std::string("missing")), (base / "missing").string());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "jiv-agents: could not canonicalize --cwd \"missing\" (No such file or directory); recording \"" +
                     (base / "missing").string() + "\"\n");
  EXPECT_EQ(resolve_ask_cwd(std::nullopt), base.string());
  fs::create_directories(base / "doomed");
  fs::current_path(base / "doomed");
  fs::remove(base / "doomed");
  EXPECT_EQ(resolve_ask_cwd(std::nullopt), ".");
  fs::current_path(before);
}

}  // namespace
}  // namespace jiv::subprocess_ask
