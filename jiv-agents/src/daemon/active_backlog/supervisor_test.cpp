// The drive's tasks on a real executor and blocking pool, with the clocks
// shrunk and the facts scripted: the supervisor's loops, skip rows and gate,
// the mission loops' pauses, queueing, crashes and retirement, the fan-out
// loops against the jiv stand-in, and the stop.
#include "daemon/active_backlog/supervisor.h"

#include <condition_variable>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::active_backlog::drive {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Polls until `pred` holds; the deadline only keeps a broken build from hanging.
template <class P>
bool eventually(P pred) {
  // The 6000 rounds of 5 ms allow at least 30 seconds in total. A predicate that turns true ends
  // the wait at its next look, so a passing test pays about 5 ms beyond the event itself.
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The member id carries the scope, so a recorded tick can be traced back to the target it was
// built from. With the harness's 5 ms second, the interval of 100 lasts 500 ms.
ResolvedTarget target(const std::string& scope, const std::optional<std::string>& mission, const fs::path& cwd,
                      std::uint32_t max_concurrent = 1) {
  ResolvedTarget r;
  r.project = "proj";
  r.cwd = cwd.string();
  r.scope = scope;
  r.mission = mission;
  r.interval_seconds = 100;
  r.failure_limit = 3;
  r.max_concurrent = max_concurrent;
  r.members = {"ep-" + scope};
  r.rung = 2;
  return r;
}

// Returns the data objects of the journal's rows of one type, in the order the text gives them.
// Parsing runs without exceptions: a line that is not JSON comes back as a discarded value, fails
// is_object() and is left out instead of ending the test.
std::vector<ojson> rows_in(const fs::path& journal, const std::string& type) {
  std::vector<ojson> out;
  std::istringstream in(event_store::journal_text(journal, {type}));
  for (std::string line; std::getline(in, line);) {
    auto j = ojson::parse(line, nullptr, false);
    if (j.is_object() && j["type"] == type) out.push_back(j["data"]);
  }
  return out;
}

// Runs a supervisor on real threads with scripted facts. The callbacks run on other threads than
// the test body, so what they read or record is guarded by `mu`. A test first adjusts `ctx`,
// `report` and `fanouts`, then calls start(); later changes to the report or the fan-outs are made
// under the mutex.
class Harness {
 public:
  Harness() {
    // Without the guard, run() could return before start() has posted anything, leaving the
    // executor with no thread to serve it.
    guard_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ctx = std::make_shared<DriveContext>();
    ctx->io = io_.get_executor();
    ctx->pool = pool_.get_executor();
    ctx->jiv_program = "jiv";
    ctx->events_path = t::tree() / "events.jsonl";
    ctx->busy = std::make_shared<std::atomic<bool>>(false);
    ctx->stop = std::make_shared<std::atomic<bool>>(false);
    // One supervisor pass lasts 40 ms and a configured second 5 ms, so an interval of 3 becomes a
    // wait of 15 ms. Tests that need a single pass raise `pass` to 10 s.
    ctx->timing.pass = 40ms;
    ctx->timing.slice = 5ms;
    ctx->timing.second = 5ms;
    ctx->timing.fanout_cap_secs = 1;
    // The report is copied while the lock is held, so a test or a tick can replace its targets
    // between two reads without a loop seeing half of the change.
    ctx->sources.targets_report = [this] {
      std::lock_guard lock(mu);
      return report;
    };
    ctx->sources.fanout_targets = [this](const std::string&) {
      std::lock_guard lock(mu);
      return fanouts;
    };
    ctx->sources.dispatch_pause = [] { return loops_pause::DispatchPause::clear(); };
    ctx->sources.mission_pause = [](const ResolvedTarget&, const std::string&) {
      return loops_pause::DispatchPause::clear();
    };
    // The key and the first member are pushed under one lock, which keeps `ticks[i]` and
    // `members[i]` about the same tick. A target without a scope is recorded under its mission
    // label.
    ctx->sources.tick = [this](const DrainConfig& c, CircuitBreaker&, std::vector<PendingDispatch>&,
                               const loop_runtime::Journal&) {
      std::lock_guard lock(mu);
      ticks.push_back(c.scope.empty() ? c.mission_label : c.scope);
      members.push_back(c.members.empty() ? "" : c.members[0].id);
      return MissionDispatch::Continue;
    };
    // Each wait becomes one text such as "crash S1 10": the kind, the project or mission, and the
    // length in milliseconds after the clocks have been applied. Tests compare these texts instead
    // of measuring time.
    ctx->sources.on_wait = [this](const std::string& what, const std::string& who, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(what + " " + who + " " + std::to_string(d.count()));
    };
  }
  // The order matters: stop is raised first and the supervisor gets time to finish while both
  // executors still run. Only then does the io context stop and its threads join; the pool comes
  // last, so that callbacks already running on it complete before the harness's members go away.
  ~Harness() {
    ctx->stop->store(true);
    if (supervisor) (void)eventually([&] { return supervisor->finished.load(); });
    guard_.reset();
    io_.stop();
    for (auto& th : threads_) th.join();
    pool_.join();
  }
  void start() { supervisor = start_supervisor(ctx); }
  // Takes `mu` itself. The mutex is not recursive, so a test that already holds it must read the
  // count before locking.
  std::size_t ticks_of(const std::string& key) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(ticks.begin(), ticks.end(), key));
  }
  // Matches from the start of the text by prefix, so "interval p" would also find "interval proj".
  // Asking for "crash" alone returns the crash waits of every mission.
  std::vector<std::string> waits_of(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& w : waits)
      if (w.rfind(prefix, 0) == 0) out.push_back(w);
    return out;
  }
  std::vector<ojson> events(const std::string& type) { return rows_in(ctx->events_path, type); }

  // Guards the report, the fan-outs and the three record vectors below.
  std::mutex mu;
  DrainResolve report;
  std::vector<FanoutTarget> fanouts;
  std::vector<std::string> ticks, members, waits;
  std::shared_ptr<DriveContext> ctx;
  TaskHandle supervisor;

 private:
  asio::io_context io_;
  asio::thread_pool pool_{4};
  // Held in an optional so that the destructor can drop the guard before it stops and joins the
  // threads.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Calling it twice with one name is fine: a directory that is already there is no error for
// create_directories.
fs::path checkout(const std::string& name) {
  fs::path p = t::tree() / name;
  fs::create_directories(p);
  return p;
}

// ---- the converge gate

TEST(ConvergeGate, GrowsAtOnceAndShrinksOnlyByFreePermits) {
  ConvergeGate gate;
  EXPECT_EQ(gate.cap(), 1u);
  gate.size_for(3);  // the largest of 0, 3 and 2
  EXPECT_EQ(gate.cap(), 3u);
  ASSERT_TRUE(gate.try_acquire());
  ASSERT_TRUE(gate.try_acquire());
  // Of the cap of 3, two permits are held and one is free. Shrinking to 1 asks for two permits
  // back but finds one, so the cap stops at 2 and no permit is free.
  gate.size_for(1);  // two held: only the free one goes now
  EXPECT_EQ(gate.cap(), 2u);
  EXPECT_FALSE(gate.try_acquire());
  gate.release();
  // The released permit is withdrawn instead of being lent again: the cap goes from 2 to 1 and the
  // free count from 1 to 0, because the last permit is still held.
  gate.size_for(1);  // the last extra permit, once it is free
  EXPECT_EQ(gate.cap(), 1u);
  EXPECT_EQ(gate.free_permits(), 0u);
  gate.release();
  gate.size_for(0);  // 0 is read as 1
  EXPECT_EQ(gate.cap(), 1u);
  EXPECT_EQ(gate.free_permits(), 1u);
}

// ---- the supervisor

TEST(Supervisor, ASandboxedDaemonDrivesNothing) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // This context has no work guard, so run() below returns at once when nothing is queued. A
  // supervisor that had been started would keep it busy, since this test does not raise stop.
  asio::io_context io;
  asio::thread_pool pool(1);
  auto home = paths::AgentsHome::from_env();
  auto handle = spawn_for_daemon(home, true, busy, stop, io.get_executor(), pool.get_executor());
  EXPECT_TRUE(handle->finished.load());
  io.run();  // nothing was posted
  pool.join();
  EXPECT_TRUE(rows_in(home.events_jsonl(), "control_plane_tick").empty());
  EXPECT_FALSE(busy->load());
}

TEST(Supervisor, OneLoopPerMissionKeyAndNoneWithoutAKey) {
  Harness h;
  // Two targets share the key S1, two have neither a scope nor a usable mission (one missing, one
  // empty), and the last is keyed by its mission m2. That leaves two loops for five targets.
  h.report.targets = {target("S1", std::nullopt, checkout("a")), target("S1", std::string("other"), checkout("b")),
                      target("", std::nullopt, checkout("c")), target("", std::string(""), checkout("d")),
                      target("", std::string("m2"), checkout("e"), 3)};
  // Gives the second S1 target a different member, so the recorded members show which of the two
  // was driven.
  h.report.targets[1].members = {"ep-second"};
  for (auto& tg : h.report.targets) tg.interval_seconds = 1;  // a tick every 5 ms while the loops run
  h.start();
  ASSERT_TRUE(eventually([&] { return h.ticks_of("S1") >= 3; }));
  ASSERT_TRUE(eventually([&] { return h.ticks_of("S1") >= 1 && h.ticks_of("m2") >= 1; }));
  // The gate follows the largest max_concurrent in the report, here the 3 of m2 against the
  // default of 1 elsewhere.
  EXPECT_TRUE(eventually([&] { return h.ctx->gate->cap() == 3; }));
  EXPECT_TRUE(h.ctx->busy->load());
  h.ctx->stop->store(true);
  ASSERT_TRUE(eventually([&] { return h.supervisor->finished.load(); }));
  // Busy is read once, without polling, so the supervisor has to clear it before it marks itself
  // finished.
  EXPECT_FALSE(h.ctx->busy->load());
  // The loops end with it: no tick starts once they have seen the stop.
  std::this_thread::sleep_for(50ms);
  // The 50 ms before this count let a tick already under way record itself. With 5 ms intervals,
  // the 150 ms after it would show many ticks if a loop were still alive. The count comes before
  // the lock below because ticks_of() locks too.
  const std::size_t after_stop = h.ticks_of("S1") + h.ticks_of("m2");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.ticks_of("S1") + h.ticks_of("m2"), after_stop);
  std::lock_guard lock(h.mu);
  for (const auto& k : h.ticks) EXPECT_TRUE(k == "S1" || k == "m2") << k;
  // The first target of a key is the one driven.
  for (std::size_t i = 0; i < h.ticks.size(); ++i) {
    // The member is checked for S1 alone, the one key that two targets share.
    if (h.ticks[i] == "S1") {
      EXPECT_EQ(h.members[i], "ep-S1");
    }
  }
}

// Each case pairs a pause and a resolve result with the row it must produce. Without a pause the
// detail gives the counts, plus the resolve error if there is one; a pause replaces the counts
// with its own message.
TEST(Supervisor, IdleAndPausedPassesWriteTheirSkipRows) {
  struct Case {
    loops_pause::DispatchPause pause;
    std::optional<std::string> error, reason;
    std::size_t fanouts;
    std::string skip, detail;
  } cases[] = {
      {loops_pause::DispatchPause::clear(), std::nullopt, std::nullopt, 2, "no_missions",
       "missions=4 targets=0 ab_live=true fanouts=2"},
      {loops_pause::DispatchPause::clear(), std::string("boom"), std::nullopt, 0, "env_broken",
       "missions=4 targets=0 ab_live=false fanouts=0 resolve=boom"},
      {loops_pause::DispatchPause::clear(), std::nullopt, std::string("drain_disabled"), 0, "drain_disabled",
       "missions=4 targets=0 ab_live=false fanouts=0"},
      {loops_pause::DispatchPause::loops_paused("paused", "loops paused by op: lunch"), std::nullopt, std::nullopt, 0, "loops_paused",
       "dispatch paused: loops paused by op: lunch"},
      {loops_pause::DispatchPause::fleet_stop("incident", {"spawns"}, 9), std::nullopt, std::nullopt, 0, "fleet_stop",
       "dispatch paused: fleet incident stopped at generation 9: incident"},
      {loops_pause::DispatchPause::unavailable("bad json"), std::nullopt, std::nullopt, 0, "fleet_stop_unavailable",
       "dispatch paused: fleet incident state unreadable: bad json"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Declared before the harness, so the variable is still set while the harness shuts down and
    // any child it started is done.
    t::EnvScope env("JIV_FAKE_DIR", (t::tree() / "fake").string());
    Harness h;
    // Every case writes to a journal of its own. Otherwise front() below could return the row of
    // an earlier case.
    h.ctx->events_path = t::tree() / ("case-" + std::to_string(++n)) / "events.jsonl";
    fs::create_directories(h.ctx->events_path.parent_path());
    h.report.missions = 4;
    h.report.error = c.error;
    h.report.skip_reason = c.reason;
    for (std::size_t i = 0; i < c.fanouts; ++i)
      h.fanouts.push_back({"p" + std::to_string(i), checkout("f" + std::to_string(n)).string(), 1000});
    h.ctx->jiv_program = t::fake_bin("jiv").string();
    const auto pause = c.pause;
    h.ctx->sources.dispatch_pause = [pause] { return pause; };
    h.start();
    ASSERT_TRUE(eventually([&] { return !h.events("control_plane_tick").empty(); })) << c.skip;
    auto row = h.events("control_plane_tick").front();
    // Comparing the dumped text of an ordered object pins the order of the keys as well as their
    // values. The row says 60 seconds although the harness passes every 40 ms.
    EXPECT_EQ(row.dump(), ojson({{"arm", "active_backlog"},
                                 {"scheduler", "daemon"},
                                 {"acted", 0},
                                 {"skip_reason", c.skip},
                                 {"detail", c.detail},
                                 {"interval_s", 60}})
                              .dump());
    // Fan-out loops count as work even with no mission to drive: busy is raised in the first case,
    // with two sinks, and stays down in the cases without any.
    EXPECT_TRUE(eventually([&] { return h.ctx->busy->load() == (c.fanouts > 0); })) << c.skip;
  }
}

// ---- mission loops

TEST(MissionLoop, ANudgeWakesAWaitingLoopButAnOldSentinelDoesNot) {
  Harness h;
  auto sentinel = nudge_sentinel_path();
  ASSERT_TRUE(sentinel);
  // The sentinel exists before the loop starts, so its present modification time is the baseline
  // and must not count as a nudge.
  t::write_file(*sentinel, "");
  h.ctx->timing.second = 1000ms;  // the mission's interval is 100 s: only a nudge ends the wait
  h.report.targets = {target("S1", std::nullopt, checkout("a"))};
  h.start();
  // Waiting for the interval wait as well as the tick makes sure the touch below lands while the
  // loop sleeps, not before its wait has begun.
  ASSERT_TRUE(eventually([&] { return h.ticks_of("S1") == 1 && !h.waits_of("interval S1").empty(); }));
  std::this_thread::sleep_for(100ms);  // many polls of the sentinel: none wakes the loop
  EXPECT_EQ(h.ticks_of("S1"), 1u);
  // Moving the time forward by 5 s makes the change visible even on a file system that stores
  // coarse timestamps.
  fs::last_write_time(*sentinel, fs::last_write_time(*sentinel) + 5s);
  EXPECT_TRUE(eventually([&] { return h.ticks_of("S1") == 2; }));
}

TEST(MissionLoop, MissionsQueueForTheOneConvergePermit) {
  Harness h;
  std::mutex gate_mu;
  std::condition_variable cv;
  bool release = false;
  std::optional<std::string> first;  // the mission whose tick holds the permit
  h.ctx->sources.tick = [&](const DrainConfig& c, CircuitBreaker&, std::vector<PendingDispatch>&,
                            const loop_runtime::Journal&) {
    // The decision to block is taken under `h.mu`, but the blocking happens after that lock is
    // gone. Waiting while holding it would also stall ticks_of() and the other callbacks.
    bool hold = false;
    {
      std::lock_guard lock(h.mu);
      h.ticks.push_back(c.scope);
      if (!first) {
        first = c.scope;
        hold = true;
      }
    }
    if (hold) {
      std::unique_lock lock(gate_mu);
      cv.wait(lock, [&] { return release; });
    }
    return MissionDispatch::Continue;
  };
  // Each mission gets its own directory because the queue rows are looked up in the project
  // journal of that directory.
  const std::map<std::string, std::string> dirs{{"S1", "a"}, {"S2", "b"}, {"S3", "c"}};
  for (const auto& [key, dir] : dirs) h.report.targets.push_back(target(key, std::nullopt, checkout(dir)));
  h.start();
  const auto queued = [&](const std::string& key) {
    // All three targets ask for one slot, so the gate has one permit and the row reads "1 of 1".
    // The row comes from the waiting mission, not from the one that holds the permit.
    for (const auto& r : rows_in(journal_for(t::tree() / dirs.at(key)).project, "control_plane_tick"))
      if (r["skip_reason"] == "converge_cap" &&
          r["detail"] == "mission=" + key + " queued for 1 of 1 converge slot(s)")
        return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.mu);
    return first.has_value();
  }));
  // Which mission ticks first depends on scheduling, so the test learns the winner and expects the
  // other two to queue.
  std::vector<std::string> others;
  for (const auto& [key, dir] : dirs)
    if (key != *first) others.push_back(key);
  EXPECT_TRUE(eventually([&] { return queued(others[0]) && queued(others[1]); }));
  EXPECT_EQ(h.ticks_of(others[0]) + h.ticks_of(others[1]), 0u);  // nothing ticks past the held permit
  {
    // The flag changes under the mutex the waiting tick uses, so the change cannot slip between
    // its check of the flag and its sleep. Later ticks find `first` set and do not block.
    std::lock_guard lock(gate_mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return h.ticks_of(others[0]) >= 1 && h.ticks_of(others[1]) >= 1; }));
}

TEST(MissionLoop, ACrashingTickBacksOffOneTwoFour) {
  Harness h;
  std::atomic<int> crashes{0};
  h.ctx->sources.tick = [&](const DrainConfig&, CircuitBreaker&, std::vector<PendingDispatch>&,
                            const loop_runtime::Journal&) -> MissionDispatch {
    // fetch_add returns the count before the addition, so calls 0, 1 and 2 throw and the fourth
    // call retires the mission.
    if (crashes.fetch_add(1) < 3) throw std::runtime_error("tick exploded");
    return MissionDispatch::Retired;
  };
  h.report.targets = {target("S1", std::nullopt, checkout("a"))};
  h.start();
  // At least one: the supervisor may already have started the next loop, and
  // it retires at once, before a look on a loaded machine.
  ASSERT_TRUE(eventually([&] { return !h.events("active_backlog_mission_retired").empty(); }));
  auto crashed = h.events("active_backlog_task_crashed");
  // The count is exact even if a new loop has already started, because every tick after the third
  // returns Retired.
  ASSERT_EQ(crashed.size(), 3u);
  EXPECT_EQ(crashed[0].dump(), R"({"mission":"S1","error":"tick exploded"})");
  // The back-off of 1, 2 and 4 configured seconds at 5 ms each gives 5, 10 and 20.
  EXPECT_EQ(h.waits_of("crash"), (std::vector<std::string>{"crash S1 5", "crash S1 10", "crash S1 20"}));
  EXPECT_EQ(h.events("active_backlog_mission_retired")[0].dump(), R"({"mission":"S1"})");
  // The retired loop ended; the supervisor starts a new one while the report still lists it.
  EXPECT_TRUE(eventually([&] { return h.events("active_backlog_mission_retired").size() >= 2; }));
}

TEST(MissionLoop, AMissionLeavingTheReportEndsSilently) {
  Harness h;
  h.ctx->timing.pass = 10s;  // one supervisor pass: the loop is not started again
  h.report.targets = {target("S1", std::nullopt, checkout("a"))};
  h.ctx->sources.tick = [&](const DrainConfig&, CircuitBreaker&, std::vector<PendingDispatch>&,
                            const loop_runtime::Journal&) {
    std::lock_guard lock(h.mu);
    h.ticks.push_back("S1");
    // The mission leaves the report during its own first tick, so the tick still completes and the
    // loop finds out after its wait.
    h.report.targets.clear();
    return MissionDispatch::Continue;
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.ticks_of("S1") == 1 && !h.waits_of("interval S1").empty(); }));
  // The wait of 100 configured seconds (here 500 ms) ends; the next turn no longer finds the mission.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(h.ticks_of("S1"), 1u);
  // Leaving the report is neither a crash nor a retirement, so no row of either type may appear.
  EXPECT_TRUE(h.events("active_backlog_task_crashed").empty());
  EXPECT_TRUE(h.events("active_backlog_mission_retired").empty());
}

TEST(MissionLoop, ATargetedFleetStopPausesOnlyItsTerritory) {
  Harness h;
  // Puts the real pause check in place of the harness's constant answer. It reads the config, the
  // graph and the stop file, which is why these are written before start().
  h.ctx->sources.mission_pause = real_sources().mission_pause;
  // The stop's territory compiles against the backlog and the configured
  // projects, so both missions are in them.
  t::write_file(t::tree() / "cfg" / "config.toml", "[work.workspaces.main]\nprojects = [{name=\"proj\",path=\"/p\"}]\n");
  t::EnvScope cfg("JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string());
  graph_store::Rows nodes;
  for (const char* id : {"S1", "S2"})
    nodes.push_back({{"id", id}, {"title", id}, {"type", "epic"}, {"project", "proj"}});
  graph_store::apply_defaults(nodes, false);
  ASSERT_FALSE(graph_bench::write(org_board::scope::graph_json_path(), nodes));
  const fs::path dir = paths::AgentsHome::from_env().path() / "fleet-stop.d";
  t::write_file(dir / "territory-S1.json",
                R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"bad merge","holds":["spawns"],"target":"territory:S1"})");
  h.report.targets = {target("S1", std::nullopt, checkout("a")), target("S2", std::nullopt, checkout("b"))};
  h.start();
  // A tick of S2 proves that the stop is not applied to the whole fleet, though both missions
  // belong to one project.
  ASSERT_TRUE(eventually([&] { return h.ticks_of("S2") >= 1; }));
  const auto paused = [&] {
    // The row goes to the journal of the paused mission's own directory, and its detail names the
    // mission, the generation, the territory and the reason.
    for (const auto& r : rows_in(journal_for(t::tree() / "a").project, "control_plane_tick"))
      if (r["skip_reason"] == "fleet_stop" &&
          r["detail"] == "mission=S1 dispatch paused: fleet incident stopped at generation 3: territory:S1: bad merge")
        return true;
    return false;
  };
  EXPECT_TRUE(eventually(paused));
  EXPECT_EQ(h.ticks_of("S1"), 0u);
}

// ---- fan-out loops

TEST(FanoutTargets, OnlyAnArrayOfCompleteRecordsIsRead) {
  // A record may be an object, where the unknown key "x" is ignored, or an array that gives
  // project, cwd and interval by position.
  auto got = parse_fanout_targets(R"([{"project":"p","cwd":"/a","interval_seconds":5,"x":1},["q","/b",0]])");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].project, "q");
  EXPECT_EQ(got[1].interval_seconds, 0u);
  // In turn: an object instead of an array, a missing cwd, a repeated cwd, text that is not JSON,
  // and a negative interval that an unsigned field cannot hold. Each one makes the whole answer
  // empty.
  for (const char* bad : {R"({"project":"p"})", R"([{"project":"p","interval_seconds":5}])",
                          R"([{"project":"p","cwd":"/a","cwd":"/b","interval_seconds":5}])", "garbage",
                          R"([{"project":"p","cwd":"/a","interval_seconds":-1}])"})
    EXPECT_TRUE(parse_fanout_targets(bad).empty()) << bad;
  EXPECT_EQ(fanout_overrun_message("proj", 300), "fanout tick for proj exceeded 300s; killed, retrying next tick");
}

TEST(FanoutLoop, RunsTicksInItsFirstDirectoryAtTheLatestInterval) {
  const fs::path fake = t::tree() / "fake";
  t::EnvScope env("JIV_FAKE_DIR", fake.string());
  Harness h;
  h.ctx->jiv_program = t::fake_bin("jiv").string();
  h.ctx->timing.pass = 10s;
  // Both entries name project "p", so one loop runs, with the directory and the interval of the
  // first.
  h.fanouts = {{"p", checkout("first").string(), 0}, {"p", checkout("dup").string(), 7}};
  h.start();
  ASSERT_TRUE(eventually([&] { return h.waits_of("interval p").size() >= 2; }));
  {
    std::lock_guard lock(h.mu);
    // The next supervisor pass is 10 s away, so the loop itself has to pick up the new interval: 3
    // seconds at 5 ms make the wait of 15. The new directory must not take effect.
    h.fanouts = {{"p", checkout("moved").string(), 3}};
  }
  ASSERT_TRUE(eventually([&] {
    auto w = h.waits_of("interval p");
    return !w.empty() && w.back() == "interval p 15";
  }));
  EXPECT_EQ(h.waits_of("interval p").front(), "interval p 5");  // 0 is read as one second
  std::istringstream calls(t::read_file(fake / "calls.jsonl"));
  int ticks = 0;
  for (std::string line; std::getline(calls, line);) {
    auto j = ojson::parse(line);
    ASSERT_EQ(j["argv"].dump(), R"(["doctor","event","fanout","tick"])");
    EXPECT_EQ(fs::path(j["cwd"].get<std::string>()), t::tree() / "first");
    ++ticks;
  }
  // A wait follows its tick, so the two early waits and the later one of 15 ms stand for at least
  // three ticks.
  EXPECT_GE(ticks, 3);
  // The project leaves the list: its loop ends at its next turn.
  {
    std::lock_guard lock(h.mu);
    h.fanouts.clear();
  }
  // Gives the loop time to end its last 15 ms wait and notice the empty list. The 100 ms after the
  // count would hold several more waits if it went on.
  std::this_thread::sleep_for(50ms);
  const auto before = h.waits_of("interval p").size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.waits_of("interval p").size(), before);
}

TEST(FanoutLoop, AHungTickIsKilledAtItsCap) {
  const fs::path fake = t::tree() / "fake";
  t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_FANOUT_HANG", "1"}});
  Harness h;
  h.ctx->jiv_program = t::fake_bin("jiv").string();
  h.ctx->timing.pass = 10s;
  h.fanouts = {{"proj", checkout("p").string(), 1000}};
  ::testing::internal::CaptureStderr();
  h.start();
  // The loop starts its interval wait after the hung child has been dealt with, so seeing this
  // wait means the overrun line has been written.
  bool waited = eventually([&] { return !h.waits_of("interval proj").empty(); });
  // The capture ends before the assertion, so a failed wait does not leave stderr redirected for
  // the next test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(waited);
  EXPECT_NE(err.find("fanout tick for proj exceeded 1s; killed, retrying next tick\n"), std::string::npos) << err;
}

TEST(FanoutLoop, TheStandInsAnswerGivesTheLoops) {
  const fs::path fake = t::tree() / "fake";
  t::EnvScope env("JIV_FAKE_DIR", fake.string());
  const std::string jiv = t::fake_bin("jiv").string();
  t::write_file(fake / "answers" / "status-sinks", R"([{"project":"p","cwd":"/a","interval_seconds":5}])");
  EXPECT_EQ(resolve_fanout_targets(jiv).size(), 1u);
  t::write_file(fake / "answers" / "status-sinks", R"({"project":"p"})");
  EXPECT_TRUE(resolve_fanout_targets(jiv).empty());
  t::EnvScope fail("FAKE_JIV_SINKS_EXIT", std::string("1"));
  EXPECT_TRUE(resolve_fanout_targets(jiv).empty());
}

// ---- the home

TEST(Home, WithoutHomeThereIsNoSentinelAndTheDaemonSaysSo) {
  t::EnvScope env("HOME", std::nullopt);
  EXPECT_FALSE(nudge_sentinel_path());
  EXPECT_FALSE(nudge_mtime());
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(true);  // the supervisor ends at its first look
  // No work guard here: run() executes the supervisor on this thread and returns once it has
  // ended, so its result can be read right after.
  asio::io_context io;
  asio::thread_pool pool(1);
  ::testing::internal::CaptureStderr();
  auto handle = spawn_for_daemon(paths::AgentsHome::from_env(), false, busy, stop, io.get_executor(),
                                 pool.get_executor());
  io.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  pool.join();
  EXPECT_TRUE(handle->finished.load());
  // The comparison covers the whole captured text, so the notice must appear exactly once and with
  // nothing else beside it.
  EXPECT_EQ(err, "active-backlog: HOME is not set: no nudge sentinel and no journal mirror; mission loops wake on "
                 "their interval only\n");
}

}  // namespace
}  // namespace jiv::active_backlog::drive
