/*
 * Runs `resolve_stop_target` over a table of rows and pretend machines, with no real process or
 * mux involved. Each case starts from the same idle codex row and an empty machine, changes both
 * in its `setup`, and then compares two things: the outcome as text and the log of what the seams
 * were asked. The log shows the path taken, since an outcome alone would not tell whether the
 * holder or the panes were consulted.
 */
#include "resume/pane_stop/stop_target.h"

#include <functional>

#include <gtest/gtest.h>

#include "registry/row/registry_entry.h"
#include "resume/pane_stop/testing/fake_seams.h"

namespace jiv::pane_stop {
namespace {

using testing::FakeMachine;
using testing::FakeProcess;

// These three texts are made-up evidence, which the resolver must carry into its own message word
// for word.
const std::string kNoRollout = "no codex rollout located for session 019b-aaaa";
const std::string kNotHeld = "no live process holds codex rollout rollout-2026-019b-aaaa.jsonl";
// The pid in this text is the one the cases put in `Live`, so the message and the target agree.
const std::string kUnproven = "pid 77 holds codex rollout rollout-2026-019b-aaaa.jsonl";

// Has no pid, so a case that sets none goes straight to the holder question.
state::RegistryEntry pane_row() {
  state::RegistryEntry r;
  r.name = "p1";
  r.harness = "codex";
  r.harness_session_id = "019b-aaaa";
  r.substrate = "pane";
  // The session name shows up in the log as "list main" when panes are looked up.
  r.mux = state::MuxRef{"main", 3};
  r.status = state::AgentStatus::Idle;
  return r;
}

// What a resolution came to, written out so that a table can name it.
std::string shown(const StopTarget& t) {
  // Missing options print as "none", which keeps an unset start time apart from one that is zero.
  if (const auto* s = std::get_if<StopTarget::Signal>(&t.v))
    return fmt::format("signal {} start {} note {} open-file {}", s->pid,
                       s->start_time ? std::to_string(*s->start_time) : "none", s->note.value_or("none"),
                       s->from_open_file);
  if (const auto* d = std::get_if<StopTarget::AlreadyStopped>(&t.v)) return "stopped: " + d->detail;
  return "refused: " + std::get<StopTarget::Refused>(t.v).detail;
}

// An empty expected log is a claim too: the row's own pid settled the case, and neither the holder
// nor the panes were asked.
TEST(StopTarget, EachRowResolvesToItsTargetProofOrRefusal) {
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&, FakeMachine&)> setup;
    std::string want;
    std::vector<std::string> log;
  };
  // Sets the status and the stamp together, as both are needed for an exit to count as recorded.
  auto exited = [](state::RegistryEntry& r) {
    r.status = state::AgentStatus::Exited;
    r.exited_at = "2026-12-19T10:00:00Z";
  };
  // Puts pid 43 on the machine with the default start of 5000000, while `recorded` is what the row
  // remembers; the gap between the two decides the case.
  auto own_pid = [](state::RegistryEntry& r, FakeMachine& m, std::optional<uint64_t> recorded) {
    r.pid = 43;
    r.pid_start_time = recorded;
    m.procs[43] = FakeProcess{};
  };
  const Case cases[] = {
      {"no pid, exit recorded, nobody holds the rollout",
       [&](auto& r, auto& m) {
         // The recorded exit and the unheld rollout together make the proof; the next two cases
         // each take the recorded exit away.
         exited(r);
         m.holder = {SessionHolder::Gone{kNotHeld}};
       },
       "stopped: pane row carries no verified pid; " + kNotHeld,
       {"holder"}},
      {"no pid, idle: no exit is recorded",
       [&](auto&, auto& m) { m.holder = {SessionHolder::Gone{kNotHeld}}; },
       "refused: pane row carries no verified pid and no exit is recorded; " + kNotHeld + "; the stop cannot be proven",
       {"holder"}},
      {"no pid, exited without a stamp: no exit is recorded",
       [&](auto& r, auto& m) {
         // Sets the status by hand and not through `exited`, to leave the stamp out.
         r.status = state::AgentStatus::Exited;
         m.holder = {SessionHolder::Gone{kNotHeld}};
       },
       "refused: pane row carries no verified pid and no exit is recorded; " + kNotHeld + "; the stop cannot be proven",
       {"holder"}},
      {"gone pid, holder unknown",
       [&](auto& r, auto& m) {
         // Pid 41 is never added to `procs`, and the fake counts an absent pid as gone.
         r.pid = 41;
         m.holder = {SessionHolder::Unknown{kNoRollout}};
       },
       "refused: pid 41 is gone (ESRCH); " + kNoRollout +
           "; the pid evidence alone does not prove the harness session stopped",
       {"holder"}},
      {"gone pid, holder gone: the exit is proven by the pid",
       [&](auto& r, auto& m) {
         // The row is still idle with no exit stamp, yet this is a stop, because the vanished pid
         // takes the place of the recorded exit.
         r.pid = 41;
         m.holder = {SessionHolder::Gone{kNotHeld}};
       },
       "stopped: pid 41 is gone (ESRCH); " + kNotHeld,
       {"holder"}},
      {"recycled pid: never the target itself, and several holders are refused",
       [&](auto& r, auto& m) {
         // The row remembers 1000000 and the next line makes the live process start at 9000000000,
         // far outside the tolerance that lets 5500000 pass for 5000000 below.
         own_pid(r, m, 1'000'000);
         m.procs[43].start = 9'000'000'000;
         // Two holders are refused before the panes are looked at, so the log ends at "holder".
         m.holder = {SessionHolder::Live{"pids 7, 8 hold codex rollout r.jsonl", false, 7, false}};
       },
       "refused: pid 43 was recycled (start time 9000000000 != recorded 1000000) but pids 7, 8 hold codex rollout "
       "r.jsonl; the session outlived the row's process",
       {"holder"}},
      {"ours with its recorded start time",
       [&](auto& r, auto& m) { own_pid(r, m, 5'000'000); },
       "signal 43 start 5000000 note none open-file false",
       {}},
      {"ours, a start time within the clock's tolerance",
       [&](auto& r, auto& m) { own_pid(r, m, 5'500'000); },
       "signal 43 start 5500000 note none open-file false",
       {}},
      {"ours without a recorded start time",
       [&](auto& r, auto& m) { own_pid(r, m, std::nullopt); },
       "signal 43 start none note none open-file false",
       {}},
      {"alive but not signalable",
       [&](auto& r, auto& m) {
         // The start times are equal, so reuse is ruled out and the refusal comes from the missing
         // right to signal.
         own_pid(r, m, 5'000'000);
         m.procs[43].signalable = false;
       },
       "refused: pid 43 is alive and not provably ours (unsignalable, or its start time is unreadable); the stop "
       "cannot be proven",
       {}},
      {"an open-file holder no pane hosts",
       [&](auto&, auto& m) {
         // A single holder without proof is the case that leads to the pane listing.
         m.holder = {SessionHolder::Live{kUnproven, true, 77, false}};
         m.procs[77] = FakeProcess{};
         // The listed pane runs pid 78 and not 77, so the holder stays unhosted although its
         // process is alive.
         m.listings = {{PaneSighting{"main", 4, 78}}};
       },
       "refused: pane row carries no verified pid; " + kUnproven +
           ", and no live pane hosts pid 77. A holder read from an open file carries no start-time proof and can be "
           "a shared host process, so it is never signalled",
       {"holder", "list main"}},
      {"an open-file holder a listed pane hosts",
       [&](auto&, auto& m) {
         m.holder = {SessionHolder::Live{kUnproven, true, 77, false}};
         m.procs[77] = FakeProcess{};
         // The match is the second entry, so the search has to go past the first pane.
         m.listings = {{PaneSighting{"main", 4, 78}, PaneSighting{"main", 5, 77}}};
       },
       "signal 77 start 5000000 note " + kUnproven + " open-file true",
       {"holder", "list main"}},
      {"an open-file holder of a row without a mux is looked for in every session",
       [&](auto& r, auto& m) {
         // Without a mux there is no session to narrow the listing, which the log shows as "list
         // *".
         r.mux.reset();
         m.holder = {SessionHolder::Live{kUnproven, true, 77, false}};
         m.procs[77] = FakeProcess{};
         // The pane sits in a session the row knows nothing about and still counts, as every
         // session was listed.
         m.listings = {{PaneSighting{"other", 2, 77}}};
       },
       "signal 77 start 5000000 note " + kUnproven + " open-file true",
       {"holder", "list *"}},
      {"a holder proven by its record needs no pane",
       [&](auto& r, auto& m) {
         r.pid = 41;
         // The last `true` marks the holder as proven, so the log must hold no listing at all.
         m.holder = {SessionHolder::Live{"pid 90 holds claude session 0b5c9e2a", true, 90, true}};
         // The process must exist for its start time to be read; 5000000 in the expected text is
         // the fake's default.
         m.procs[90] = FakeProcess{};
       },
       "signal 90 start 5000000 note pid 90 holds claude session 0b5c9e2a open-file false",
       {"holder"}},
      {"a gemini row's gone pid: no reader",
       [&](auto& r, auto& m) {
         // The harness name changes nothing in the resolver; the refusal follows from the Unknown
         // answer set below.
         r.harness = "gemini";
         r.pid = 41;
         m.holder = {SessionHolder::Unknown{"no session-holder reader for harness gemini"}};
       },
       "refused: pid 41 is gone (ESRCH); no session-holder reader for harness gemini; the pid evidence alone does "
       "not prove the harness session stopped",
       {"holder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row and machine are new for each case, so no pid, listing or log entry carries over to the
    // next.
    auto row = pane_row();
    FakeMachine m;
    c.setup(row, m);
    // The seams keep a pointer to `m`, so the machine must outlive them and must not be moved.
    auto seams = m.seams();
    EXPECT_EQ(shown(resolve_stop_target(row, seams)), c.want);
    // Compares the whole log, so an extra call or a changed order fails just like a missing one.
    EXPECT_EQ(m.log, c.log);
  }
}

}  // namespace
}  // namespace jiv::pane_stop
