/*
 * Exercises the stop against a scripted machine and against a real child process. The scripted
 * machine supplies the seams, logs the holder, list, kill and signal calls in order and counts the
 * sleeps, so a case can prove what was not done as well as what was. The real child runs through
 * the production seams with a shell script as jiv. The last test covers the precheck, which
 * resolves a row without ending anything.
 */
#include "resume/pane_stop/pane_stop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "resume/pane_stop/testing/fake_seams.h"

namespace jiv::pane_stop {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using testing::FakeProcess;

// The stored pane is main:3 while the scripted listings show main:4, so a log entry "kill main:4"
// proves that the sighting and not the row chose the pane. The start time reappears after the @ in
// the signal entries.
state::RegistryEntry own_pid_row(std::optional<uint64_t> start = 5'000'000) {
  state::RegistryEntry r;
  r.name = "p1";
  r.harness = "codex";
  r.substrate = "pane";
  r.mux = state::MuxRef{"main", 3};
  r.status = state::AgentStatus::Idle;
  r.pid = 43;
  r.pid_start_time = start;
  return r;
}

TEST(PaneStop, ARowAlreadyStoppedIsConfirmedWithoutTouchingAnything) {
  FakeMachine m;
  auto row = own_pid_row();
  // The machine has no process 41, so the pid counts as gone and the session holder is asked for
  // the second half of the proof.
  row.pid = 41;
  m.holder = {SessionHolder::Gone{"no live process holds codex rollout r.jsonl"}};
  auto stop = stop_pane_process_confirmed_with(row, m.seams());
  EXPECT_TRUE(stop.confirmed);
  EXPECT_EQ(stop.detail, "pid 41 is gone (ESRCH); no live process holds codex rollout r.jsonl");
  // No list, kill or signal entry may follow, since an already stopped row returns before the
  // panes are listed.
  EXPECT_EQ(m.log, std::vector<std::string>{"holder"});
  EXPECT_EQ(m.sleeps, 0);
}

// The sleeps tell how far a stop got: a wait that runs out costs 50 after the pane step, 50 after
// SIGTERM and 20 after SIGKILL, while a wait whose first check finds the pid gone costs none.
TEST(PaneStop, EachWayAStopEndsIsNotedStepByStep) {
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&, FakeMachine&)> setup;
    bool confirmed;
    std::string detail;
    std::vector<std::string> log;
    int sleeps;
  };
  const std::string kHeld = "pid 43 holds codex rollout r.jsonl";
  const Case cases[] = {
      {"the pane kill ends it",
       [](auto&, auto& m) {
         // The first check after the pane kill already finds the pid gone, hence no sleep and no
         // signal.
         m.procs[43].dies_with_pane = true;
         m.listings = {{PaneSighting{"main", 4, 43}}};
       },
       true,
       "pane main:4 (child 43) killed; pid 43 gone",
       {"list main", "kill main:4"},
       0},
      {"a stale pane: SIGTERM ends it",
       [](auto&, auto&) {},
       true,
       "no live pane hosts pid 43 (stored main:3 is stale or re-minted); SIGTERM sent to 43; pid 43 gone",
       {"list main", "signal 43 15 @5000000"},
       50},
      {"a row without a mux",
       [](auto& r, auto&) { r.mux.reset(); },
       true,
       "no live pane hosts pid 43; SIGTERM sent to 43; pid 43 gone",
       {"list *", "signal 43 15 @5000000"},
       50},
      {"SIGTERM ignored, SIGKILL ends it",
       [](auto&, auto& m) {
         // The waits after the pane kill and after SIGTERM both run out, 50 + 50 = 100 sleeps, and
         // SIGKILL then works at once.
         m.procs[43].dies_on_term = false;
         m.listings = {{PaneSighting{"main", 4, 43}}};
       },
       true,
       "pane main:4 (child 43) killed; SIGTERM sent to 43; SIGKILL sent to 43; pid 43 gone",
       {"list main", "kill main:4", "signal 43 15 @5000000", "signal 43 9 @5000000"},
       100},
      {"nothing ends it",
       [](auto&, auto& m) {
         // All three waits run out: 50 + 50 + 20 = 120 sleeps.
         m.procs[43].dies_on_term = false;
         m.procs[43].dies_on_kill = false;
       },
       false,
       "no live pane hosts pid 43 (stored main:3 is stale or re-minted); SIGTERM sent to 43; SIGKILL sent to 43; "
       "pid 43 still alive",
       {"list main", "signal 43 15 @5000000", "signal 43 9 @5000000"},
       120},
      {"re-used after the resolution: never signalled",
       [](auto&, auto& m) { m.procs[43].start_after_listing = 9'000'000'000; },
       false,
       "no live pane hosts pid 43 (stored main:3 is stale or re-minted); pid 43 still alive",
       {"list main"},
       50},
      {"no start time and no pane: never signalled",
       [](auto& r, auto&) { r.pid_start_time.reset(); },
       false,
       "no live pane hosts pid 43 (stored main:3 is stale or re-minted); pid 43 has no recorded start time and no "
       "live pane hosts it; refusing to signal a pid whose incarnation cannot be proven",
       {"list main"},
       50},
      {"no start time, hosted by a pane: pinned on the start time it carries now",
       [](auto& r, auto& m) {
         // With nothing recorded, the pane hosting the pid is what allows a signal, and 5000000 is
         // read from the live process at that moment.
         r.pid_start_time.reset();
         m.listings = {{PaneSighting{"main", 4, 43}}};
       },
       true,
       "pane main:4 (child 43) killed; SIGTERM sent to 43; pid 43 gone",
       {"list main", "kill main:4", "signal 43 15 @5000000"},
       50},
      {"an open-file holder whose pane is gone by the stop: never signalled",
       [&](auto& r, auto& m) {
         // Without a pid in the row, the resolution asks the session holder and lists the panes
         // itself, so the log shows two listings. The first shows the pane and the second, made by
         // the stop, is empty, as if the pane had closed in between.
         r.pid.reset();
         m.holder = {SessionHolder::Live{kHeld, true, 43, false}};
         m.listings = {{PaneSighting{"main", 4, 43}}, {}};
       },
       false,
       kHeld + "; no live pane hosts pid 43 (stored main:3 is stale or re-minted); pid 43 outlived its pane, and an "
               "open-file holder is never signalled without the pane kill as its proof",
       {"holder", "list main", "list main"},
       50},
      {"an open-file holder whose pane kill does not end it: signalled on the pane kill's proof",
       [&](auto& r, auto& m) {
         // Here the pane is still there at the second listing, so the kill goes through and
         // permits the SIGTERM that the case above is denied.
         r.pid.reset();
         m.holder = {SessionHolder::Live{kHeld, true, 43, false}};
         m.listings = {{PaneSighting{"main", 4, 43}}};
       },
       true,
       kHeld + "; pane main:4 (child 43) killed; SIGTERM sent to 43; pid 43 gone",
       {"holder", "list main", "list main", "kill main:4", "signal 43 15 @5000000"},
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = own_pid_row();
    FakeMachine m;
    m.procs[43] = FakeProcess{};
    // The setup runs after the default process is in place, so a case changes just the traits it
    // is about.
    c.setup(row, m);
    auto stop = stop_pane_process_confirmed_with(row, m.seams());
    EXPECT_EQ(stop.confirmed, c.confirmed);
    EXPECT_EQ(stop.detail, c.detail);
    EXPECT_EQ(m.log, c.log);
    EXPECT_EQ(m.sleeps, c.sleeps);
  }
}

TEST(PaneStop, TheHostedProcessIsKilledWithProof) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<uint64_t> start;
  // The start time may not be readable right after the fork, so it is asked for up to 100 times.
  // Replacing the child's program by exec keeps its pid, so the value still belongs to it.
  for (int i = 0; i < 100 && !start; ++i) start = process_proof::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(start);
  const std::string p = std::to_string(child);
  // The mux lists the pane as hosting the child, and its kill "succeeds" without
  // ending it: the stop must go on to signal the proven process itself.
  fs::path bin = jiv::testing::tree() / "bin" / "jiv";
  // The third argument is ls or kill; a kill prints nothing and exits 0, which the caller takes as
  // a killed pane.
  jiv::testing::write_file(
      bin, "#!/bin/sh\ncase \"$3\" in ls) echo '[{\"pane_id\":4,\"child_pid\":" + p + "}]';; esac\nexit 0\n");
  fs::permissions(bin, fs::perms::owner_all);
  jiv::testing::EnvScope env("JIV_BIN", bin.string());
  state::RegistryEntry row;
  row.name = "p1";
  row.substrate = "pane";
  row.mux = state::MuxRef{"main", 4};
  row.pid = static_cast<uint32_t>(child);
  // A row whose recorded start time is not the live process's is never signalled.
  row.pid_start_time = *start - 60000000;
  auto refused = stop_pane_process_confirmed(row);
  EXPECT_FALSE(refused.confirmed);
  EXPECT_EQ(refused.detail, fmt::format("pid {} was recycled (start time {} != recorded {}); no session-holder "
                                        "reader for harness ; the pid evidence alone does not prove the harness "
                                        "session stopped",
                                        p, *start, *start - 60000000));
  // With WNOHANG, 0 means that the child exists and has not changed state, so no signal ended it.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the process was signalled";
  row.pid_start_time = start;
  // The scripted kill ends nothing, so the first wait runs out before SIGTERM is sent. The child
  // is reaped only after this call, which means the check for a gone pid has to accept a zombie as
  // gone.
  auto stop = stop_pane_process_confirmed(row);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(stop.confirmed) << stop.detail;
  EXPECT_EQ(stop.detail, "pane main:4 (child " + p + ") killed; SIGTERM sent to " + p + "; pid " + p + " gone");
}

TEST(PaneStop, ThePrecheckSignalsNothingAndPassesTheResolutionOn) {
  state::RegistryEntry row;
  row.name = "g1";
  row.harness = "gemini";
  row.substrate = "pane";
  // The row has neither a pid nor a harness with a holder reader, so nothing can prove the session
  // stopped and the answer is a refusal, not a confirmed stop.
  auto refused = precheck_pane_stop(row);
  EXPECT_EQ(refused.kind, PanePrecheck::Kind::refused);
  EXPECT_EQ(refused.detail,
            "pane row carries no verified pid; no session-holder reader for harness gemini; the pid evidence alone "
            "does not prove the harness session stopped");
  // This very process is alive and provably itself: stoppable, and still running after the check.
  row.pid = static_cast<uint32_t>(::getpid());
  row.pid_start_time = process_proof::process_start_time(*row.pid);
  ASSERT_TRUE(row.pid_start_time);
  auto stoppable = precheck_pane_stop(row);
  EXPECT_EQ(stoppable.kind, PanePrecheck::Kind::stoppable);
  EXPECT_EQ(stoppable.detail, "");
}

}  // namespace
}  // namespace jiv::pane_stop
