#include "gc/claude_stop/claude_stop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"

// Handed to posix_spawn so the shell inherits the test's environment.
extern char** environ;

namespace jiv::gc_claude_stop {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

constexpr const char* kShort = "a1b2c3d4";
// Its first part equals kShort, so a short id derived from the session id matches; the test
// without a short id relies on this.
constexpr const char* kSession = "a1b2c3d4-0000-4000-8000-000000000001";

// A session process started by the test: a shell with two sleeping children, so
// the stop has real descendants to pin and end.
class SessionProc {
 public:
  explicit SessionProc(const std::string& script = "sleep 60 & sleep 60 & wait") {
    std::vector<std::string> words{"/bin/sh", "-c", script};
    std::vector<char*> argv;
    // The pointers are taken only once `words` is complete, since growing it later could move the
    // strings that argv points into.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Zero marks a failed spawn. The destructor then skips the kill, which with pid 0 would hit
    // the test's own process group.
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~SessionProc() {
    // Killing the shell does not end its children, so those seen by children() are killed one by
    // one. They are not waited for, because they are children of the shell and not of the test.
    for (std::uint32_t c : children_seen_) ::kill(static_cast<pid_t>(c), SIGKILL);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The children once both are up (the shell starts them after it starts).
  std::vector<std::uint32_t> children(std::size_t want = 2) {
    std::vector<std::uint32_t> kids;
    t::eventually([&] {
      kids = census::descendants(census::process_table(), pid());
      return kids.size() >= want;
    });
    // Remembered for the destructor, so a test that leaves children alive on purpose does not
    // leave them behind.
    for (auto k : kids) children_seen_.insert(k);
    return kids;
  }

 private:
  pid_t pid_ = 0;
  std::set<std::uint32_t> children_seen_;
};

// Asked again after the zombie check: a zombie its parent reaps between the two
// reads has no state left to read and would pass for a live process.
bool alive(std::uint32_t pid) {
  const auto exists = [pid] { return process_proof::process_start_time(pid).has_value(); };
  return exists() && !census::pid_is_zombie(pid) && exists();
}

// The scratch Claude: the stand-in `claude` over a configuration directory whose
// job records the session, and a supervisor roster that lists it.
class ClaudeStopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = t::tree() / "home";
    daemon_ = t::tree() / "daemon";
    fs::create_directories(daemon_);
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
        {"HOME", home_.string()},
        {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"JIV_CLAUDE_DAEMON_DIR", daemon_.string()},
        {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
        {"FAKE_CLAUDE_STOP_FAIL", std::nullopt},
        {"FAKE_CLAUDE_STOP_KEEPS_PROCESS", std::nullopt},
        {"FAKE_CLAUDE_VERB_MS", std::nullopt},
        {"FAKE_CLAUDE_AGENTS_JSON", std::nullopt}});
    world_ = live_world(std::chrono::seconds(15));
    world_.err = &err_;
    // The pause is recorded before the hook runs, so the hook's argument counts from 1: the first
    // poll's pause passes 1.
    world_.pause = [this](std::chrono::seconds s) {
      pauses_.push_back(s);
      if (on_pause_) on_pause_(pauses_.size());
    };
    // The live function is copied out first; a wrapper that called world_.ask_stop would call
    // itself.
    auto ask = world_.ask_stop;
    world_.ask_stop = [this, ask](const std::string& id) {
      asks_.push_back(id);
      // This point lies after the kill list was pinned and before the stop is asked.
      if (before_ask_) before_ask_();
      return ask(id);
    };
    auto term = world_.terminate;
    world_.terminate = [this, term](std::uint32_t pid, std::uint64_t start) {
      // Recorded even if the pinned signal then finds no process, so signalled_ shows what the
      // stop tried to signal.
      signalled_.push_back(pid);
      term(pid, start);
    };
  }

  void job(const std::string& state, std::optional<std::uint32_t> pid, const std::string& session = kSession) {
    std::string doc = R"({"state":")" + state + R"(","sessionId":")" + session + "\"";
    // Without a pid the key is left out, not written as null. With pid 77 the document ends in
    // `"pid":77}`.
    if (pid) doc += ",\"pid\":" + std::to_string(*pid);
    t::write_file(home_ / ".claude/jobs" / kShort / "state.json", doc + "}");
  }
  void roster(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start) {
    std::string worker = R"({"sessionId":")" + std::string(kSession) + "\"";
    if (pid) worker += ",\"pid\":" + std::to_string(*pid);
    if (start) worker += ",\"procStart\":" + std::to_string(*start);
    // The worker sits under the key "k1", which is neither id, so a lookup that finds it must have
    // matched its session id.
    t::write_file(daemon_ / "roster.json", R"({"proto":1,"workers":{"k1":)" + worker + "}}}");
  }
  void empty_roster() { t::write_file(daemon_ / "roster.json", R"({"proto":1,"workers":{}})"); }
  // A session listed by both records, its pid and start the live ones of `proc`.
  void listed(SessionProc& proc, const std::string& state = "running") {
    job(state, proc.pid());
    roster(proc.pid(), process_proof::process_start_time(proc.pid()));
  }
  std::string job_state() { return t::read_file(home_ / ".claude/jobs" / kShort / "state.json"); }

  static state::RegistryEntry row() {
    state::RegistryEntry r;
    r.name = "w1";
    r.harness = "claude";
    r.short_id = kShort;
    r.harness_session_id = kSession;
    return r;
  }

  fs::path home_, daemon_;
  std::optional<t::EnvScope> env_;
  StopWorld world_;
  std::ostringstream err_;
  std::vector<std::chrono::seconds> pauses_;
  std::vector<std::string> asks_;
  std::vector<std::uint32_t> signalled_;
  std::function<void(std::size_t)> on_pause_;
  std::function<void()> before_ask_;
};

// The job still says "running", yet the roster alone settles it: the stop returns before anything
// is pinned or asked.
TEST_F(ClaudeStopFixture, ARosterThatNoLongerListsTheSessionConfirmsWithoutAStop) {
  job("running", std::nullopt);
  empty_roster();
  EXPECT_TRUE(stop_claude_confirmed(row(), world_));
  EXPECT_TRUE(asks_.empty());
  EXPECT_NE(job_state().find("running"), std::string::npos);
}

TEST_F(ClaudeStopFixture, NoShortIdAndNoSessionIdRunsNothing) {
  state::RegistryEntry bare;
  bare.name = "w1";
  bare.harness = "claude";
  // Only spaces, which trim to nothing, so this counts as having no session id although the
  // optional is set.
  bare.harness_session_id = "  ";
  roster(std::nullopt, std::nullopt);
  EXPECT_FALSE(stop_claude_confirmed(bare, world_));
  EXPECT_TRUE(asks_.empty());
}

TEST_F(ClaudeStopFixture, WithoutAShortIdTheRosterWorkerForTheSessionNamesIt) {
  SessionProc proc;
  listed(proc);
  state::RegistryEntry r = row();
  r.short_id.clear();
  // The stand-in stops the job; its roster entry goes as the supervisor drops it.
  on_pause_ = [this](std::size_t) { empty_roster(); };
  EXPECT_TRUE(stop_claude_confirmed(r, world_));
  // The row's short id was cleared, so the id asked for can only have come from the roster worker.
  EXPECT_EQ(asks_, std::vector<std::string>{kShort});
}

TEST_F(ClaudeStopFixture, AFailedOrHungStopAnswersFalseAndSignalsNothing) {
  // Two ways to fail: a stop that is refused, and one that sleeps 5000 ms while its bound is one
  // second.
  for (auto knob : std::vector<std::pair<std::string, std::string>>{{"FAKE_CLAUDE_STOP_FAIL", "refused"},
                                                                    {"FAKE_CLAUDE_VERB_MS", "5000"}}) {
    SCOPED_TRACE(knob.first);
    SessionProc proc;
    auto kids = proc.children();
    listed(proc);
    t::EnvScope k(knob.first, knob.second);
    asks_.clear();
    signalled_.clear();
    // The hung stop is cut at a bound shorter than its sleep.
    StopWorld w = world_;
    if (knob.first == "FAKE_CLAUDE_VERB_MS") {
      auto bounded = live_world(std::chrono::seconds(1)).ask_stop;
      // This replaces the fixture's recording wrapper, so it has to record the ask itself.
      w.ask_stop = [this, bounded](const std::string& id) {
        asks_.push_back(id);
        return bounded(id);
      };
    }
    EXPECT_FALSE(stop_claude_confirmed(row(), w));
    EXPECT_EQ(asks_.size(), 1u);
    EXPECT_TRUE(signalled_.empty());
    // The children were up and listed before the ask, so their survival shows that a failed ask
    // stops the sequence before the signals.
    for (auto k2 : kids) EXPECT_TRUE(alive(k2)) << k2;
    // No pause means the watch never began.
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(ClaudeStopFixture, TheKillListFollowsTheListingAndTheRecordedStart) {
  SessionProc proc;
  auto kids = proc.children();
  // Both sides are sorted, so the comparison does not depend on the order in which the descendants
  // are found.
  std::sort(kids.begin(), kids.end());
  listed(proc);
  auto pids = [](const std::vector<KillTarget>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& k : list) out.push_back(k.pid);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(pids(kill_list(world_, kShort, std::string(kSession))), kids);
  // With no session id from the registry there is nothing to contradict the listing, so the list
  // is the same.
  EXPECT_EQ(pids(kill_list(world_, kShort, std::nullopt)), kids);
  // Another session behind the short id, a start the roster recorded for another
  // process, no recorded start, or no listed pid: nothing is signalled.
  EXPECT_TRUE(kill_list(world_, kShort, std::string("other-session")).empty());
  // The pid still matches but the recorded start is far from the live one, as it would be for a
  // reused pid.
  roster(proc.pid(), *process_proof::process_start_time(proc.pid()) + 60'000'000);
  EXPECT_TRUE(kill_list(world_, kShort, std::string(kSession)).empty());
  roster(proc.pid(), std::nullopt);
  EXPECT_TRUE(kill_list(world_, kShort, std::string(kSession)).empty());
  roster(proc.pid(), process_proof::process_start_time(proc.pid()));
  // The roster is valid again here, so the missing pid in the listing is the only reason for the
  // empty list.
  job("running", std::nullopt);
  EXPECT_TRUE(kill_list(world_, kShort, std::string(kSession)).empty());
}

TEST_F(ClaudeStopFixture, AMismatchedListingSessionSignalsNoDescendant) {
  SessionProc proc;
  auto kids = proc.children();
  // The roster still names kSession, so the session counts as listed and the ask goes out; only
  // the listing disagrees, which empties the kill list.
  job("running", proc.pid(), "other-session");
  roster(proc.pid(), process_proof::process_start_time(proc.pid()));
  on_pause_ = [this](std::size_t n) {
    // The first poll then finds the roster without the session, which confirms the end without any
    // signal.
    if (n == 1) empty_roster();
  };
  t::EnvScope keep("FAKE_CLAUDE_STOP_KEEPS_PROCESS", "1");
  EXPECT_TRUE(stop_claude_confirmed(row(), world_));
  EXPECT_TRUE(signalled_.empty());
  for (auto k : kids) EXPECT_TRUE(alive(k)) << k;
}

TEST_F(ClaudeStopFixture, DoneAtTheThirdPollConfirmsAndTheChildrenAreEnded) {
  SessionProc proc;
  auto kids = proc.children();
  listed(proc);
  // Claude is still winding the session down for two polls, then reports it done.
  on_pause_ = [this](std::size_t n) { job(n < 3 ? "stopping" : "done", std::nullopt); };
  EXPECT_TRUE(stop_claude_confirmed(row(), world_));
  // Pauses 1 and 2 report "stopping" and pause 3 "done", so the watch ends after three one-second
  // pauses, with no two-second settle.
  EXPECT_EQ(pauses_, std::vector<std::chrono::seconds>(3, std::chrono::seconds(1)));
  std::sort(kids.begin(), kids.end());
  std::vector<std::uint32_t> sent = signalled_;
  std::sort(sent.begin(), sent.end());
  // Equal lists also show that the session's own pid was not signalled: a finished state needs no
  // direct SIGTERM.
  EXPECT_EQ(sent, kids);
  for (auto k : kids) EXPECT_TRUE(t::eventually([&] { return !alive(k); })) << k;
  EXPECT_TRUE(err_.str().empty());
}

TEST_F(ClaudeStopFixture, AChildThatExitedBeforeTheSweepIsNotSignalled) {
  SessionProc proc;
  auto kids = proc.children();
  // An assertion that ends the test, because kids[0] and kids[1] are used below.
  ASSERT_EQ(kids.size(), 2u);
  listed(proc);
  const std::uint32_t gone = kids[0];
  before_ask_ = [gone] {
    ::kill(static_cast<pid_t>(gone), SIGKILL);
    // Waits until the start time can no longer be read, since a killed child its shell has not yet
    // reaped may still show one.
    t::eventually([gone] { return !process_proof::process_start_time(gone); });
  };
  on_pause_ = [this](std::size_t) { job("done", std::nullopt); };
  EXPECT_TRUE(stop_claude_confirmed(row(), world_));
  EXPECT_EQ(std::count(signalled_.begin(), signalled_.end(), gone), 0);
  // The sibling is still signalled, so one vanished child does not end the sweep over the others.
  EXPECT_EQ(std::count(signalled_.begin(), signalled_.end(), kids[1]), 1);
}

TEST_F(ClaudeStopFixture, AStoppedSessionWhosePidSurvivesIsGivenUp) {
  // The session shell ignores SIGTERM; so do the children it starts.
  SessionProc proc("trap '' TERM; sleep 60 & sleep 60 & wait; sleep 60");
  proc.children();
  listed(proc);
  t::EnvScope keep("FAKE_CLAUDE_STOP_KEEPS_PROCESS", "1");
  EXPECT_FALSE(stop_claude_confirmed(row(), world_));
  // One watch poll saw it stopped, the direct SIGTERM went, the settle passed.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  // Counted by pid, because the children on the kill list were signalled too.
  EXPECT_EQ(std::count(signalled_.begin(), signalled_.end(), proc.pid()), 1);
  EXPECT_TRUE(alive(proc.pid()));
  EXPECT_EQ(err_.str(), std::string("gc: claude session ") + kShort +
                            " survived the stop ask and claude still reports its pid; the row stays. The override "
                            "for a session claude's supervisor respawns is `jiv agents rm`.\n");
}

TEST_F(ClaudeStopFixture, AStoppedSessionThatLeavesAfterTheDirectSignalIsConfirmed) {
  SessionProc proc;
  proc.children();
  listed(proc);
  t::EnvScope keep("FAKE_CLAUDE_STOP_KEEPS_PROCESS", "1");
  // Claude drops the pid from its record once the process has gone.
  on_pause_ = [this](std::size_t n) {
    // Pause 1 belongs to the poll and pause 2 is the settle after the direct signal, so the pid
    // disappears just before the row is read again.
    if (n == 2) job("stopped", std::nullopt);
  };
  EXPECT_TRUE(stop_claude_confirmed(row(), world_));
  EXPECT_EQ(std::count(signalled_.begin(), signalled_.end(), proc.pid()), 1);
  EXPECT_TRUE(err_.str().empty());
}

TEST_F(ClaudeStopFixture, AnUnreadableRosterIsNoEvidence) {
  job("running", std::nullopt);
  // Broken JSON, unlike empty_roster(), must read as unreadable and not as a roster without the
  // session.
  t::write_file(daemon_ / "roster.json", "{broken");
  EXPECT_EQ(roster_lists(world_, kShort, std::string(kSession)), (RosterLook{false, true}));
  EXPECT_FALSE(roster_proc_start(world_, kShort, 5).has_value());
  // The ask runs and succeeds, but no poll sees a readable roster or a finished
  // row: the stand-in reports the job stopped without a pid, which ends it.
  EXPECT_TRUE(stop_claude_confirmed(row(), world_));
  EXPECT_EQ(asks_.size(), 1u);
  state::RegistryEntry r = row();
  r.short_id.clear();
  asks_.clear();
  // With no short id the roster has to name the session, so an unreadable one ends the stop before
  // the ask.
  EXPECT_FALSE(stop_claude_confirmed(r, world_));
  EXPECT_TRUE(asks_.empty());
}

TEST_F(ClaudeStopFixture, TheRosterAndListingReadersAnswerFromClaudesRecords) {
  // Made-up numbers are enough, since these readers only compare records and look at no process.
  roster(77, 123);
  EXPECT_EQ(roster_lists(world_, kShort, std::nullopt), (RosterLook{true, false}));
  // The unknown short id misses, and the session id then finds the worker.
  EXPECT_EQ(roster_lists(world_, "zzzz", std::string(kSession)), (RosterLook{true, false}));
  EXPECT_EQ(roster_lists(world_, "zzzz", std::nullopt), (RosterLook{false, false}));
  EXPECT_EQ(roster_proc_start(world_, kShort, 77), std::optional<std::uint64_t>(123));
  EXPECT_FALSE(roster_proc_start(world_, kShort, 78).has_value());
  job("stopped", 77);
  auto listed_row = agents_roster_row(world_, kShort);
  ASSERT_TRUE(listed_row);
  EXPECT_EQ(listed_row->state, std::optional<std::string>("stopped"));
  EXPECT_EQ(listed_row->pid, std::optional<std::uint32_t>(77));
  EXPECT_FALSE(agents_roster_row(world_, "zzzz"));
  // The same row was found a moment ago; with no binary to run the listing is unknown, and that
  // gives no row.
  t::EnvScope unknown("JIV_CLAUDE_BIN", (t::tree() / "no-such-claude").string());
  EXPECT_FALSE(agents_roster_row(world_, kShort));
}

}  // namespace
}  // namespace jiv::gc_claude_stop
