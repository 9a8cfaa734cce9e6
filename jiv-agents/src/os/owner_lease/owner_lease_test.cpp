/*
 * Checks how a daemon's owner is chosen from the environment, how a process is recognised by pid
 * and start time, and how the watchdog reports that it has gone. The environment belongs to the
 * whole process, so the tests that set variables hold an Env that unsets them at the end. The
 * later tests fork children to act as owners and reap them, because a dead child keeps its pid
 * until it is waited for.
 */
#include "os/owner_lease/owner_lease.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "os/process_proof/process_proof.h"

namespace jiv::test_run {
namespace {

// Unsets the variables rather than restoring earlier values. A variable that a test sets must be
// in this list, or it stays set for the tests after it.
struct Env {
  ~Env() {
    for (const char* k : {"JIV_OWNER_PID", "JIV_OWNER_BIRTH", "JIV_OWNER_SESSION", "JIV_TEST_OWNER_PID",
                          "JIV_TEST_OWNER_BIRTH", "JIV_AGENT_SELF"})
      ::unsetenv(k);
  }
  void set(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }
};

TEST(OwnerLease, ValidationOfTheThreeVariables) {
  struct Case {
    std::string pid, birth, session;
    bool valid;
  };
  // The rows sit on the edges: pid 1 is refused, a leading plus is accepted, and a session may
  // have 128 characters but not 129.
  for (const auto& c : std::vector<Case>{{"100", "5", "s-1.x_", true},
                                         {"+100", "5", "s", true},
                                         {"1", "5", "s", false},
                                         {"0", "5", "s", false},
                                         {"100", "0", "s", false},
                                         {"100", "x", "s", false},
                                         {"100", "5", "", false},
                                         {"100", "5", "a b", false},
                                         {"100", "5", "a/b", false},
                                         {"100", "5", std::string(128, 'a'), true},
                                         {"100", "5", std::string(129, 'a'), false}}) {
    // Made anew for each row, so no variable is left over from the row before.
    Env e;
    e.set("JIV_OWNER_PID", c.pid);
    e.set("JIV_OWNER_BIRTH", c.birth);
    e.set("JIV_OWNER_SESSION", c.session);
    EXPECT_EQ(sandbox_owner_from_env().has_value(), c.valid) << c.pid << " " << c.birth << " " << c.session;
    // The variables are set though unusable, which is enough to keep daemon_owner_from_env from
    // turning to a test owner.
    if (!c.valid) {
      EXPECT_FALSE(daemon_owner_from_env());
    }
  }
}

TEST(OwnerLease, LeaseWinsOverTheTestOwnerAndAPartialLeaseRefuses) {
  Env e;
  e.set("JIV_TEST_OWNER_PID", "200");
  e.set("JIV_TEST_OWNER_BIRTH", "7");
  auto test_owner = daemon_owner_from_env();
  ASSERT_TRUE(test_owner);
  EXPECT_EQ(test_owner->pid, 200u);
  EXPECT_FALSE(test_owner->session);
  // A session alone is no lease, yet it counts as a set variable, so the valid test owner 200 is
  // no longer used.
  e.set("JIV_OWNER_SESSION", "s");
  EXPECT_FALSE(daemon_owner_from_env());
  EXPECT_TRUE(any_owner_variable_set());
  e.set("JIV_OWNER_PID", "300");
  e.set("JIV_OWNER_BIRTH", "9");
  EXPECT_EQ(daemon_owner_from_env()->pid, 300u);
}

TEST(OwnerLease, AnAgentsProcessDeclaresNoTestOwner) {
  Env e;
  e.set("JIV_TEST_OWNER_PID", "200");
  e.set("JIV_TEST_OWNER_BIRTH", "7");
  // With this set, the pid and birth that name an owner in the test above must be ignored.
  e.set("JIV_AGENT_SELF", "agent-1");
  EXPECT_FALSE(daemon_owner_from_env());
  EXPECT_FALSE(declared_owner_from_env());
  // The sandbox lease is no test switch: a sandbox's daemon follows it whoever starts it.
  e.set("JIV_OWNER_PID", "300");
  e.set("JIV_OWNER_BIRTH", "9");
  e.set("JIV_OWNER_SESSION", "s");
  EXPECT_EQ(daemon_owner_from_env()->pid, 300u);
}

TEST(OwnerLease, AliveOnlyWithTheSameStartTime) {
  auto me = static_cast<uint32_t>(::getpid());
  auto birth = process_proof::process_start_time(me);
  ASSERT_TRUE(birth);
  EXPECT_TRUE(owner_alive(me, *birth));
  // Sixty seconds in microseconds: the same pid with a start time that far off counts as another
  // process.
  EXPECT_FALSE(owner_alive(me, *birth + 60'000'000));
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Read before waitpid, while the pid still belongs to the child even if it has already exited.
  auto cb = process_proof::process_start_time(static_cast<uint32_t>(child)).value_or(1);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(owner_alive(static_cast<uint32_t>(child), cb));
}

TEST(OwnerLease, WatchdogFiresOnceWhenTheOwnerGoes) {
  pid_t child = fork();
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto birth = process_proof::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(birth);
  // The detached thread holds a reference to this counter, so the callback must have run before
  // the test returns.
  std::atomic<int> fired{0};
  ASSERT_TRUE(spawn_owner_watchdog(static_cast<uint32_t>(child), *birth, "jiv-daemon-owner", [&] { ++fired; }));
  // Longer than one 250 ms poll, so the watchdog has time to look at the living owner and stay
  // quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fired.load(), 0);
  ::kill(child, SIGKILL);
  // Until it is reaped, the killed child still occupies its pid and could pass for alive.
  waitpid(child, nullptr, 0);
  // Generous: the watchdog's poll may be late on a loaded machine; the bound only stops a hung run.
  for (int i = 0; i < 3000 && fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Covers two more poll intervals, so a callback that ran again would be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace jiv::test_run
