/*
 * Checks the parts that decide whether the daemon may retire by itself: the live-agent check, the
 * registry stamp, the verdict comparison, the exit payload, and the drift flag and probe that run
 * off the loop. Registry tests write rows through the state store, and the checks then read them
 * back from the home that the environment names. A test that expects quiet therefore needs a home
 * with no live rows left by another test. No threads are involved: the spawners passed in either
 * run a job inside the call or keep it until the test runs it.
 */
#include "daemon/core/quiet_retire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/update.h"

namespace jiv::quiet_retire {
namespace {

namespace fs = std::filesystem;

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

// The caller's fill runs after the defaults, so it can override any of them. Names come from the
// row count, so the first row is row0 and the next row1.
void add_row(std::function<void(state::RegistryEntry&)> fill) {
  auto w = state::update_registry(home().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "row" + std::to_string(r.agents.size());
    e.cwd = "/w";
    e.harness = "codex";
    e.status = state::AgentStatus::Busy;
    e.log_path = "/l/" + e.name;
    fill(e);
    r.agents.push_back(e);
  });
  ASSERT_OK(w);
}

// The legacy registry.json is not where the registry lives: take it away.
void drop_legacy_registry_path() {
  std::error_code ec;
  fs::remove_all(home().registry_json(), ec);
  ASSERT_FALSE(fs::exists(home().registry_json()));
}

TEST(QuietRetire, AHomeWithoutAnyRegistryIsQuiet) { EXPECT_TRUE(no_live_worker(home())); }

TEST(QuietRetire, ALivePidInGraphDbKeepsTheDaemonEvenWithoutRegistryJson) {
  auto me = static_cast<uint32_t>(::getpid());
  add_row([&](state::RegistryEntry& e) {
    e.pid = me;
    e.pid_start_time = process_proof::process_start_time(me);
  });
  drop_legacy_registry_path();
  EXPECT_FALSE(no_live_worker(home()));
}

TEST(QuietRetire, PidsAreJudgedByTheirStartTime) {
  auto me = static_cast<uint32_t>(::getpid());
  // Our pid recorded with another start time: the pid was reused; not live.
  add_row([&](state::RegistryEntry& e) {
    e.pid = me;
    // The offset keeps the recorded time different from the real one, and above zero even when the
    // start time cannot be read.
    e.pid_start_time = process_proof::process_start_time(me).value_or(0) + 3'600'000'000ull;
  });
  EXPECT_TRUE(no_live_worker(home()));
  // A live pid with no recorded start time keeps the daemon.
  add_row([&](state::RegistryEntry& e) { e.pid = me; });
  // The row with the wrong start time is still there, so the second row alone turns the answer.
  EXPECT_FALSE(no_live_worker(home()));
}

TEST(QuietRetire, AConnectableWorkerSocketKeepsTheDaemon) {
  add_row([](state::RegistryEntry& e) { e.short_id = "w1"; });
  // A short id with no socket behind it does not count as a live agent.
  EXPECT_TRUE(no_live_worker(home()));
  auto sock = home().path() / "w1/worker.sock";
  fs::create_directories(sock.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);
  // Nobody accepts here: the listen backlog is enough for a connect to succeed.
  EXPECT_FALSE(no_live_worker(home()));
  ::close(fd);
}

TEST(QuietRetire, AnUnreadableRegistryIsNeverQuiet) {
  add_row([](state::RegistryEntry&) {});
  auto db = home().path().parent_path() / "db/graph.db";
  ASSERT_TRUE(fs::exists(db)) << db;
  // A truncated store: without its write-ahead log, which may still hold every
  // page while another connection of this process keeps it open.
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  // The file stays present but is too short for one whole page, so the check meets an unreadable
  // store, not an absent one, which would be quiet.
  fs::resize_file(db, 100);
  EXPECT_FALSE(no_live_worker(home()));
}

TEST(QuietRetire, StampMovesWithEveryRegistryWrite) {
  add_row([](state::RegistryEntry&) {});
  auto a = registry_stamp(home());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_number_integer());
  add_row([](state::RegistryEntry&) {});
  auto b = registry_stamp(home());
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
}

TEST(QuietRetire, VerdictFreshness) {
  auto t = Clock::now();
  auto later = t + std::chrono::seconds(1);
  Json s = 3;
  EXPECT_TRUE(probe_verdict_fresh(true, t, t, s, s));
  // Two missing stamps count as equal; one missing against one present, as in the last case, does
  // not.
  EXPECT_TRUE(probe_verdict_fresh(true, t, t, std::nullopt, std::nullopt));
  EXPECT_FALSE(probe_verdict_fresh(false, t, t, s, s));
  EXPECT_FALSE(probe_verdict_fresh(true, t, later, s, s));
  EXPECT_FALSE(probe_verdict_fresh(true, t, t, s, Json(4)));
  EXPECT_FALSE(probe_verdict_fresh(true, t, t, std::nullopt, s));
}

TEST(QuietRetire, ExitPayload) {
  EXPECT_EQ(json_text::compact_dumps(daemon_exited_payload("socket-lost")),
            R"({"clean":false,"reason":"socket-lost"})");
  EXPECT_EQ(json_text::compact_dumps(daemon_exited_payload("idle")), R"({"clean":true,"reason":"idle"})");
}

TEST(QuietRetire, DriftFlagProbesEverySixthTick) {
  auto f = testing::tree() / "exe";
  testing::write_file(f, "x");
  auto fp = drift::ExeFingerprint::of(f);
  int probes = 0;
  // Running the job inside the call makes its verdict ready before tick returns, so the sixth tick
  // already reports it.
  auto inline_spawn = [&](std::function<void()> fn) {
    ++probes;
    fn();
  };
  DriftFlag flag;
  for (int i = 1; i <= 5; ++i) {
    auto [v, due] = flag.tick(fp, inline_spawn);
    EXPECT_FALSE(v);
    EXPECT_FALSE(due);
  }
  auto [v6, due6] = flag.tick(fp, inline_spawn);
  EXPECT_TRUE(due6);
  EXPECT_EQ(v6, std::optional<bool>(false));
  // Only the modification time moves; the size stays at one byte, so the time alone must reveal
  // the drift.
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(3));
  // Ticks 7 to 11 repeat the stored verdict although the file has already changed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(flag.tick(fp, inline_spawn).first, std::optional<bool>(false));
  auto [v12, due12] = flag.tick(fp, inline_spawn);
  EXPECT_TRUE(due12);
  EXPECT_EQ(v12, std::optional<bool>(true));
  EXPECT_EQ(probes, 2);
}

TEST(QuietRetire, ProbeRunsOneAtATimeAndHandsItsVerdictOnce) {
  Probe p;
  std::function<void()> held;
  auto deferred = [&](std::function<void()> fn) { held = std::move(fn); };
  auto t = Clock::now();
  p.start(home(), t, deferred);
  ASSERT_TRUE(held);
  // Keeping the job aside and clearing held means that a later non-empty held can only come from a
  // new spawn.
  auto first = held;
  held = nullptr;
  p.start(home(), t, deferred);
  EXPECT_FALSE(held) << "a second probe started while one runs";
  EXPECT_FALSE(p.take());
  first();
  auto v = p.take();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->quiet);
  EXPECT_EQ(v->activity, t);
  EXPECT_FALSE(p.take());
  p.start(home(), t, deferred);
  EXPECT_TRUE(held) << "the gate cleared the running flag";
}

}  // namespace
}  // namespace jiv::quiet_retire
