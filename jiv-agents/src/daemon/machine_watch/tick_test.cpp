#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/machine_watch/tick.h"
#include "fleet/capacity/machine_watch.h"
#include "daemon/machine_watch/testing/journal_rows.h"

namespace jiv::machine_watch::arm {
namespace tick_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using json_text::Json;
using machine_sample::probe::MachineSample;

const Instant kStart = Instant{} + std::chrono::hours(1000);

Json watch_of(const char* text) { return Json::parse(text); }

std::vector<Json> journal_rows(const fs::path& file) {
  return machine_watch::testing::journal_rows(file, {"machine_sample", "control_plane_tick", "sccache_wedge_restart"});
}

const Json* row_of(const std::vector<Json>& rows, const std::string& type) {
  for (const auto& r : rows)
    if (r.value("type", "") == type) return &r;
  return nullptr;
}

TEST(SccacheWatch, ANewServerPidCountsOneRestart) {
  std::string many = R"({"last_pid":4100,"restarts":[)";
  for (int i = 0; i < 64; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]}";
  std::string kept = "[";
  for (int i = 1; i < 64; ++i) kept += std::to_string(i) + ",";
  kept += "777]";
  struct Case {
    const char* name;
    Json before;
    std::optional<std::uint32_t> pid;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"the first server", watch_of(R"({"last_pid":null,"restarts":[]})"), 4100, R"({"last_pid":4100,"restarts":[]})"},
      {"the same server", watch_of(R"({"last_pid":4100,"restarts":[5]})"), 4100, R"({"last_pid":4100,"restarts":[5]})"},
      {"a new server", watch_of(R"({"last_pid":4100,"restarts":[5]})"), 5200, R"({"last_pid":5200,"restarts":[5,777]})"},
      {"the oldest of 64 dropped", watch_of(many.c_str()), 5200, R"({"last_pid":5200,"restarts":)" + kept + "}"},
      {"no server keeps the record", watch_of(R"({"last_pid":4100,"restarts":[5]})"), std::nullopt,
       R"({"last_pid":4100,"restarts":[5]})"},
      {"an array is the default record", watch_of("[1,2]"), 4100, R"({"last_pid":4100,"restarts":[]})"},
      {"an array without a server", watch_of("[1,2]"), std::nullopt, R"({"last_pid":null,"restarts":[]})"},
      {"other keys survive in place", watch_of(R"({"note":"x","last_pid":1,"restarts":[],"z":2})"), 2,
       R"({"note":"x","last_pid":2,"restarts":[777],"z":2})"},
      {"restarts not an array is left", watch_of(R"({"last_pid":1,"restarts":"x"})"), 2,
       R"({"last_pid":2,"restarts":"x"})"},
      {"a negative last pid counts nothing", watch_of(R"({"last_pid":-1,"restarts":[]})"), 2,
       R"({"last_pid":2,"restarts":[]})"},
      {"a text last pid counts nothing", watch_of(R"({"last_pid":"1","restarts":[]})"), 2,
       R"({"last_pid":2,"restarts":[]})"},
      {"a missing last pid is added", watch_of(R"({"restarts":[]})"), 2, R"({"restarts":[],"last_pid":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text::compact_dumps(observe_watch(c.before, c.pid, 777)), c.after);
  }
}

TEST(SccacheWatch, TheFileIsRewrittenWholeOnEveryTick) {
  const fs::path file = t::tree() / "watch" / "sccache-watch.json";
  t::EnvScope env("JIV_SCCACHE_WATCH", file.string());
  observe_sccache_pid(std::nullopt);
  EXPECT_EQ(t::read_file(file), R"({"last_pid":null,"restarts":[]})");
  observe_sccache_pid(4100);
  EXPECT_EQ(t::read_file(file), R"({"last_pid":4100,"restarts":[]})");
  const std::int64_t before = sccache_now_epoch();
  observe_sccache_pid(5200);
  const Json got = Json::parse(t::read_file(file));
  EXPECT_EQ(got["last_pid"], 5200);
  ASSERT_EQ(got["restarts"].size(), 1u);
  EXPECT_GE(got["restarts"][0].get<std::int64_t>(), before);
  EXPECT_EQ(machine_watch::sccache_restarts_1h(), 1u);
  EXPECT_EQ(t::mode_of(file) & 0777, 0600u);
  t::write_file(file, "{torn");
  observe_sccache_pid(6300);
  EXPECT_EQ(t::read_file(file), R"({"last_pid":6300,"restarts":[]})");
}

TEST(TickJournal, TheMirrorIsTheParentsJournalOrTheFileItself) {
  EXPECT_EQ(journal_paths(paths::AgentsHome::at("/srv/state/agents")),
            std::pair(fs::path("/srv/state/agents/events.jsonl"), fs::path("/srv/state/events.jsonl")));
  EXPECT_EQ(journal_paths(paths::AgentsHome::at("agents")),
            std::pair(fs::path("agents/events.jsonl"), fs::path("agents/events.jsonl")));
  EXPECT_EQ(journal_paths(paths::AgentsHome::at("/")),
            std::pair(fs::path("/events.jsonl"), fs::path("/events.jsonl")));
}

// Jobs handed to the spawn are kept, to be run when the test says.
struct HeldJobs {
  std::vector<std::function<void()>> jobs;
  Spawn spawn() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
};

TEST(TickGate, OneTickPerPeriodAndNoneWhileOneRuns) {
  Arm arm;
  HeldJobs held;
  int bodies = 0;
  auto body = [&](const paths::AgentsHome&, SharedState&, std::atomic<bool>&) { ++bodies; };
  const auto home = paths::AgentsHome::at(t::tree() / "gate");

  maybe_tick(arm, home, kStart, held.spawn(), body);
  ASSERT_EQ(held.jobs.size(), 1u);
  EXPECT_TRUE(arm.running->load());
  held.jobs[0]();
  EXPECT_FALSE(arm.running->load());

  maybe_tick(arm, home, kStart + std::chrono::seconds(5), held.spawn(), body);
  maybe_tick(arm, home, kStart + std::chrono::milliseconds(299999), held.spawn(), body);
  EXPECT_EQ(held.jobs.size(), 1u);
  EXPECT_EQ(arm.last_start, kStart);

  // At 300 seconds a tick starts and is kept running.
  maybe_tick(arm, home, kStart + std::chrono::seconds(300), held.spawn(), body);
  ASSERT_EQ(held.jobs.size(), 2u);
  EXPECT_EQ(arm.last_start, kStart + std::chrono::seconds(300));
  // 300 seconds on, it still runs: nothing starts and the last start stays.
  maybe_tick(arm, home, kStart + std::chrono::seconds(600), held.spawn(), body);
  EXPECT_EQ(held.jobs.size(), 2u);
  EXPECT_EQ(arm.last_start, kStart + std::chrono::seconds(300));
  held.jobs[1]();
  maybe_tick(arm, home, kStart + std::chrono::seconds(605), held.spawn(), body);
  ASSERT_EQ(held.jobs.size(), 3u);
  EXPECT_EQ(arm.last_start, kStart + std::chrono::seconds(605));
  held.jobs[2]();
  EXPECT_EQ(bodies, 3);

  // A body that throws still frees the arm.
  Arm other;
  maybe_tick(other, home, kStart, held.spawn(),
             [](const paths::AgentsHome&, SharedState&, std::atomic<bool>&) { throw std::runtime_error("x"); });
  EXPECT_THROW(held.jobs.back()(), std::runtime_error);
  EXPECT_FALSE(other.running->load());
  // A spawn that fails frees it too.
  Arm third;
  maybe_tick(third, home, kStart, [](std::function<void()>) { throw std::runtime_error("no thread"); }, body);
  EXPECT_FALSE(third.running->load());
}

TEST(TickGate, EightCallersAtOnceStartOneTick) {
  Arm arm;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> bodies{0};
  std::vector<std::thread> workers;
  std::mutex workers_m;
  Spawn spawn = [&](std::function<void()> job) {
    std::lock_guard lock(workers_m);
    workers.emplace_back(std::move(job));
  };
  auto body = [&](const paths::AgentsHome&, SharedState&, std::atomic<bool>&) {
    ++bodies;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  const auto home = paths::AgentsHome::at(t::tree() / "eight");
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      maybe_tick(arm, home, kStart, spawn, body);
    });
  go.store(true);
  for (auto& c : callers) c.join();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& w : workers) w.join();
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_EQ(bodies.load(), 1);
  EXPECT_FALSE(arm.running->load());
}

// A census row of `pid` running `command`, `age` seconds old.
machine_sample::probe::ProcRow census_row(std::uint32_t pid, std::uint32_t ppid, std::uint64_t age, std::string command) {
  machine_sample::probe::ProcRow r;
  r.pid = pid;
  r.ppid = ppid;
  r.elapsed_secs = age;
  r.command = std::move(command);
  return r;
}

TEST(SccacheWedge, TheCensusFindsTheServerAndAWedgedOneIsRestarted) {
  const fs::path dir = t::tree() / "wedge";
  const fs::path log = dir / "sccache.log";
  t::write_file(dir / "bin" / "sccache", "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexit 0\n");
  fs::permissions(dir / "bin" / "sccache", fs::perms::owner_all);
  // The server: a real child, so its start time can be read for the restart's proof.
  t::ProcResult started = t::run({"/bin/sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"});
  const auto server = static_cast<std::uint32_t>(std::stoul(started.out));
  struct EndChild {
    pid_t pid;
    ~EndChild() { ::kill(pid, SIGKILL); }
  } end_child{static_cast<pid_t>(server)};
  t::EnvScope env({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                   {"JIV_SCCACHE", "1"},
                   {"SCCACHE_DISABLE", std::nullopt},
                   {"JIV_CARGO_TARGETS_BASE", (dir / "base").string()},
                   {"JIV_CONFIG", (dir / "config.toml").string()}});
  const TickSteps steps = default_steps();
  using Rows = std::vector<machine_sample::probe::ProcRow>;
  using Wedge = std::optional<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    Rows rows;
    std::optional<std::uint32_t> server;
    Wedge wedge;
  };
  const std::vector<Case> cases = {
      {"no server", {census_row(50, 1, 900, "sccache cc -c a.c")}, std::nullopt, std::nullopt},
      {"a server at work for a client",
       {census_row(server, 1, 5000, "sccache"), census_row(60, server, 10, "cc1"),
        census_row(61, 1, 900, "/usr/bin/sccache cc -c a.c")},
       server, std::nullopt},
      {"clients too young", {census_row(server, 1, 5000, "(sccache)"), census_row(61, 1, 599, "sccache cc -c a.c")},
       server, std::nullopt},
      {"a client older than the server is another server's",
       {census_row(server, 1, 5000, "sccache --start-server"), census_row(61, 1, 6000, "sccache cc -c a.c")}, server,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(steps.sccache_pid(c.rows), c.server);
    EXPECT_EQ(steps.sccache_wedge(c.rows), c.wedge);
  }
  EXPECT_FALSE(fs::exists(log)) << "no restart without a wedge";

  const Rows wedged = {census_row(server, 1, 5000, "sccache"), census_row(61, 1, 600, "sccache cc -c a.c"),
                       census_row(62, 1, 900, "/opt/bin/sccache c++ -c b.cc"), census_row(63, 1, 900, "sccache --show-stats"),
                       census_row(64, 1, 20, "sccache cc -c c.c")};
  EXPECT_EQ(steps.sccache_wedge(wedged), (Wedge{{server, 2, 900}}));
  // The restart runs in the background: the server is asked to stop, then a new one starts.
  EXPECT_TRUE(t::eventually([&] { return fs::exists(log) && t::read_file(log) == "--stop-server\n--start-server\n"; },
                            std::chrono::seconds(60)))
      << (fs::exists(log) ? t::read_file(log) : "no log");
}

// Steps that record their order and act on nothing outside the test's tree.
struct RecordedTick {
  std::vector<std::string> order;
  MachineSample sample;
  std::optional<std::string> price_error;
  std::string verdict = "calm";
  bool hold = false;
  bool wedge = false;
  std::optional<std::uint32_t> server = 4100;

  TickSteps steps(const fs::path& cwd) {
    TickSteps s;
    auto note = [this](const char* n) { order.push_back(n); };
    s.reconcile_hold = [=](const paths::AgentsHome&) -> Result<void, std::string> {
      note("reconcile");
      return Err(std::string("store busy"));
    };
    s.sample = [=, this](const paths::AgentsHome&, std::optional<machine_sample::probe::CpuTicks>) {
      note("sample");
      return sample;
    };
    s.cwd = [=] {
      note("cwd");
      return cwd;
    };
    s.price = [=, this](const paths::AgentsHome&, const std::vector<machine_sample::probe::ProcRow>&)
        -> Result<Json, std::string> {
      note("price");
      if (price_error) return Err(*price_error);
      return Json::parse(R"({"sessions":[{"session_id":"s1"}],"unresolved":[],"top_rss":[]})");
    };
    s.snapshot = [=](const paths::AgentsHome&, std::uint64_t, std::optional<std::uint64_t>) -> Result<bool, std::string> {
      note("snapshot");
      return false;
    };
    s.sccache_pid = [=, this](const std::vector<machine_sample::probe::ProcRow>&) -> std::optional<std::uint32_t> {
      note("sccache_pid");
      return server;
    };
    s.ensure_sccache = [=](bool running) { note(running ? "ensure(running)" : "ensure(none)"); };
    s.observe_sccache = [=](std::optional<std::uint32_t> pid) { note(pid ? "observe(pid)" : "observe(none)"); };
    s.sccache_wedge = [=, this](const std::vector<machine_sample::probe::ProcRow>&)
        -> std::optional<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> {
      note("wedge");
      if (!wedge) return std::nullopt;
      return std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>{4100, 3, 901};
    };
    s.fleet_split = [=]() -> std::optional<std::pair<double, double>> {
      note("fleet_split");
      return std::pair(1.0, 8.0);
    };
    s.verdict = [=, this](MachineWatchState& st, const MachineSample&, Instant, TickContext& ctx,
                          const WatchThresholds&) {
      note(ctx.fleet_minority ? "verdict(minority)" : "verdict");
      ctx.hold_placed = hold;
      st.last_notice = kStart;
      return WatchOutcome{"one line", verdict, std::nullopt, 2};
    };
    s.feed = [=](const MachineSample&, const fs::path&, const paths::AgentsHome&, std::int64_t)
        -> Result<capacity::CapacityState, capacity::learned::FeedError> {
      note("feed");
      return capacity::CapacityState{};
    };
    s.poll_answers = [=](const paths::AgentsHome&, const fs::path&) -> std::optional<std::string> {
      note("poll");
      return std::nullopt;
    };
    s.resume_paused = [=]() -> std::optional<std::string> {
      note("resume");
      return std::nullopt;
    };
    s.budget_question = [=](const paths::AgentsHome&, const fs::path&, const MachineSample&) { note("budget"); };
    s.now = [] { return kStart; };
    s.now_epoch = [] { return std::int64_t{1700000000}; };
    return s;
  }
};

TEST(TickBody, StepsRunInOrderAndTheJournalGetsTheSampleAndTheTickRow) {
  const fs::path dir = t::tree() / "tick-order";
  t::EnvScope env({{"JIV_CONFIG", (dir / "config.toml").string()}});
  t::write_file(dir / "config.toml", "");
  const auto home = paths::AgentsHome::at(dir / "state" / "agents");
  fs::create_directories(home.path());

  struct Case {
    const char* name;
    std::string verdict;
    std::optional<std::string> price_error;
    bool hold, wedge, server;
    std::vector<std::string> tail;  ///< the steps after the feed
  };
  const std::vector<Case> cases = {
      {"calm", "calm", std::nullopt, false, true, true, {"poll", "resume", "budget"}},
      {"hot", "hot", "/x/graph.db: sqlite: disk I/O error", true, false, false, {"poll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "state");
    fs::create_directories(home.path());
    RecordedTick rec;
    rec.verdict = c.verdict;
    rec.price_error = c.price_error;
    rec.hold = c.hold;
    rec.wedge = c.wedge;
    if (!c.server) rec.server.reset();
    rec.sample.processes = 10;
    SharedState shared;
    std::atomic<bool> running{true};
    run_tick(home, shared, running, rec.steps(dir));

    std::vector<std::string> want = {"reconcile",
                                     "sample",
                                     "cwd",
                                     "price",
                                     "snapshot",
                                     "sccache_pid",
                                     c.server ? "ensure(running)" : "ensure(none)",
                                     c.server ? "observe(pid)" : "observe(none)",
                                     "wedge",
                                     "fleet_split",
                                     "verdict(minority)",
                                     "feed"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rec.order, want);
    EXPECT_FALSE(running.load());
    EXPECT_EQ(shared.state.last_notice.has_value(), !c.hold);

    const auto rows = journal_rows(home.path() / "events.jsonl");
    const Json* sample = row_of(rows, "machine_sample");
    ASSERT_TRUE(sample);
    const Json& data = (*sample)["data"];
    EXPECT_EQ(data["verdict"], c.verdict);
    EXPECT_EQ(data["busy_band"], 0.9);
    EXPECT_EQ(data["load_band_per_core"], 10.0);
    EXPECT_EQ(data["runaway_load_band_per_core"], 4.0);
    EXPECT_EQ(data["runaway_load_hold_seconds"], 600);
    EXPECT_EQ(data["hot_escalation_seconds"], 1800);
    if (c.price_error) {
      EXPECT_EQ(data["sessions_error"], *c.price_error);
      EXPECT_TRUE(data["sessions"].is_null());
      EXPECT_TRUE(data["unresolved"].is_null());
      EXPECT_TRUE(data["top_rss"].is_null());
    } else {
      EXPECT_TRUE(data["sessions_error"].is_null());
      EXPECT_EQ(data["sessions"][0]["session_id"], "s1");
      EXPECT_EQ(data["unresolved"], Json::array());
    }
    const Json* tick = row_of(rows, "control_plane_tick");
    ASSERT_TRUE(tick);
    EXPECT_EQ(json_text::compact_dumps((*tick)["data"]),
              R"({"arm":"machine_watch","scheduler":"daemon","acted":2,"interval_s":300,"skip_reason":null,"detail":"one line"})");
    const Json* wedge = row_of(rows, "sccache_wedge_restart");
    if (c.wedge) {
      ASSERT_TRUE(wedge);
      EXPECT_EQ(json_text::compact_dumps((*wedge)["data"]),
                R"({"server_pid":4100,"stuck_clients":3,"oldest_client_secs":901})");
    } else {
      EXPECT_FALSE(wedge);
    }
    // The sample goes to the mirror too.
    EXPECT_TRUE(row_of(journal_rows(dir / "state" / "events.jsonl"), "machine_sample"));
  }
}

}  // namespace tick_test
}  // namespace jiv::machine_watch::arm
