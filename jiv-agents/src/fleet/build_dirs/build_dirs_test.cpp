/*
 * Exercises opt-in, environment filling, build base resolution, server detection, wedge reports,
 * starting and restarting, and the cache of working directories. A shell script placed first on
 * PATH poses as sccache and logs its argument, so the start and restart tests assert on that log.
 * Wedge tests use hand-made rows, while start and restart tests run real processes. The script's
 * server loops until killed, so a test that lets one start must end with stop_server_processes.
 */
#include "fleet/build_dirs/build_dirs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "fleet/build_dirs/internal/process_state.h"
#include "os/process_proof/process_proof.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A stand-in sccache: logs its argument; --start-server leaves a process the census
// sees as the server; --stop-server waits and exits as the test scripts it.
struct StandIn {
  fs::path bin = t::tree() / "bin";
  fs::path log = t::tree() / "sccache.log";
  // Initialised from `bin`, so it has to be declared after it. A test may open a further scope on
  // top to change single variables.
  t::EnvScope env{{{"PATH", bin.string() + ":/usr/bin:/bin"},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "cfg/settings.json").string()},
                   {"SCCACHE_DISABLE", std::nullopt},
                   {"JIV_SCCACHE", "1"}}};
  StandIn() {
    t::write_file(bin / "sccache",
                  "#!/bin/sh\necho \"$1\" >> '" + log.string() +
                      "'\ncase \"$1\" in\n"
                      "  --start-server) while :; do sleep 1; done ;;\n"
                      "  --stop-server) sleep \"${FAKE_STOP_DELAY:-0}\"; exit \"${FAKE_STOP_EXIT:-0}\" ;;\n"
                      "esac\n");
    // Without the execute permission posix_spawn would fail and nothing would be logged.
    fs::permissions(bin / "sccache", fs::perms::owner_all);
  }
  std::string calls() const { return t::read_file(log); }
};

TEST(SccacheOptIn, DisableWinsAndOnlyTheGlobalFileCounts) {
  fs::path project = t::tree() / "project";
  t::write_file(project / ".jiv/config.toml", "[build]\nsccache = true\n");
  struct Case {
    std::optional<std::string> disable, jiv_sccache;
    bool global_true;
    bool want;
  } cases[] = {
      {"1", "1", true, false},           {std::nullopt, "1", false, true}, {std::nullopt, "0", true, true},
      {std::nullopt, "0", false, false}, {"0", std::nullopt, true, true},  {std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    fs::path cfg = t::tree() / (c.global_true ? "on" : "off");
    // The off case writes the string "true" rather than leaving the key out, which also shows that
    // only a boolean opts in.
    t::write_file(cfg / "config.toml", c.global_true ? "[build]\nsccache = true\n" : "[build]\nsccache = \"true\"\n");
    t::EnvScope env({{"SCCACHE_DISABLE", c.disable},
                     {"JIV_SCCACHE", c.jiv_sccache},
                     {"JIV_GLOBAL_SETTINGS_PATH", (cfg / "settings.json").string()}});
    // The working directory belongs to the whole process, so it is restored after each case,
    // before later tests can see the change.
    struct CwdScope {
      fs::path saved = fs::current_path();
      ~CwdScope() { fs::current_path(saved); }
    } keep;
    // This project's own configuration opts in, so the cases expecting false would fail if it were
    // consulted.
    fs::current_path(project);
    EXPECT_EQ(sccache_opted_in(), c.want)
        << c.disable.value_or("-") << " " << c.jiv_sccache.value_or("-") << " " << c.global_true;
  }
}

TEST(SccacheEnv, FillsOnlyWhatIsUnset) {
  StandIn s;
  t::EnvScope env({{"JIV_CARGO_TARGETS_BASE", (t::tree() / "base").string()},
                   {"SCCACHE_DIR", std::nullopt},
                   {"SCCACHE_IDLE_TIMEOUT", "600"}});
  fill_sccache_env(t::tree());
  EXPECT_EQ(std::string(::getenv("SCCACHE_DIR")), (t::tree() / "base/sccache").string());
  EXPECT_EQ(std::string(::getenv("SCCACHE_IDLE_TIMEOUT")), "600");
  ::setenv("SCCACHE_DIR", "/preset", 1);
  // SCCACHE_DIR now has a value, so a second fill must leave it alone.
  fill_sccache_env(t::tree());
  EXPECT_EQ(std::string(::getenv("SCCACHE_DIR")), "/preset");
}

TEST(SccacheEnv, NothingWithoutTheProgram) {
  t::EnvScope env({{"PATH", (t::tree() / "empty").string()}, {"SCCACHE_DIR", std::nullopt}});
  fill_sccache_env(t::tree());
  EXPECT_EQ(::getenv("SCCACHE_DIR"), nullptr);
}

TEST(BuildBase, Resolution) {
  t::EnvScope env({{"JIV_CARGO_TARGETS_BASE", std::nullopt},
                   {"JIV_RECLAIM_STATE_ROOT", (t::tree() / "reclaim").string()},
                   {"HOME", (t::tree() / "home").string()}});
  fs::path project = t::tree() / "p";
  EXPECT_EQ(jiv_build_base(project), t::tree() / "reclaim/cargo-build");
  t::write_file(project / ".jiv/config.toml", "[paths]\ncargo_targets_base = \"~/targets\"\n");
  EXPECT_EQ(jiv_build_base(project), t::tree() / "home/targets");
  // A number is no usable path, so resolution moves on to JIV_RECLAIM_STATE_ROOT.
  t::write_file(project / ".jiv/config.toml", "[paths]\ncargo_targets_base = 5\n");
  EXPECT_EQ(jiv_build_base(project), t::tree() / "reclaim/cargo-build");
  // The variable comes before every other source, and its "~" is expanded like the configured one.
  t::EnvScope named("JIV_CARGO_TARGETS_BASE", "~/named");
  EXPECT_EQ(jiv_build_base(project), t::tree() / "home/named");
}

// Each row gets start time 77, which the wedge test expects back as `server_start`.
ProcRow row(uint32_t pid, uint32_t ppid, uint64_t age, std::string cmd) { return {pid, ppid, age, 77, std::move(cmd)}; }

TEST(SccacheWedge, StuckClients) {
  const auto server = row(10, 1, 5000, "sccache --start-server");
  // An empty `stuck` means that no report is expected at all, not a report with zero clients.
  struct Case {
    std::vector<ProcRow> rows;
    std::optional<uint64_t> stuck, oldest;
  } cases[] = {
      {{server, row(20, 5, 600, "/usr/bin/sccache rustc -c x")}, 1, 600},
      {{server, row(20, 5, 599, "sccache rustc")}, std::nullopt, std::nullopt},
      {{server, row(20, 5, 6000, "sccache rustc")}, std::nullopt, std::nullopt},  // older than the server
      {{server, row(20, 5, 900, "sccache --show-stats")}, std::nullopt, std::nullopt},
      {{server, row(20, 5, 900, "sccache rustc"), row(21, 5, 700, "sccache cc"), row(22, 10, 1, "rustc")},
       std::nullopt,
       std::nullopt},  // the server has a child: working
      {{server, row(20, 5, 900, "sccache rustc"), row(21, 5, 700, "sccache cc")}, 2, 900},
      {{row(20, 5, 900, "sccache rustc")}, std::nullopt, std::nullopt},  // no server at all
  };
  for (const auto& c : cases) {
    // The threshold is 600 seconds and inclusive: the client aged 600 is reported, the one aged
    // 599 is not.
    auto w = sccache_wedge(c.rows, 600);
    ASSERT_EQ(w.has_value(), c.stuck.has_value()) << c.rows.size();
    if (!w) continue;
    EXPECT_EQ(w->stuck_clients, *c.stuck);
    EXPECT_EQ(w->oldest_client_secs, *c.oldest);
    EXPECT_EQ(w->server_pid, 10u);
    EXPECT_EQ(w->server_start, 77u);
  }
}

TEST(SccacheWedge, ServerRows) {
  EXPECT_EQ(sccache_row_pid({row(3, 1, 0, "(sccache)")}), 3u);
  EXPECT_EQ(sccache_row_pid({row(3, 1, 0, "cargo"), row(4, 1, 0, "/opt/bin/sccache")}), 4u);
  // The trailing space must be trimmed before the end of the command is compared.
  EXPECT_EQ(sccache_row_pid({row(3, 1, 0, "/bin/sh /x/sccache --start-server ")}), 3u);
  // A compiler after the program name makes this a client, not the server.
  EXPECT_EQ(sccache_row_pid({row(3, 1, 0, "sccache rustc")}), std::nullopt);
}

// Kills and reaps whatever server process a test left behind.
void stop_server_processes() {
  // Requiring this process as parent spares any sccache server running on the machine, and waitpid
  // can reap only the caller's own children.
  for (const auto& r : proc_rows())
    if (r.command.ends_with("sccache --start-server") && r.ppid == static_cast<uint32_t>(::getpid())) {
      ::kill(static_cast<pid_t>(r.pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(r.pid), nullptr, 0);
    }
}

TEST(SccacheServer, StartsOnlyWhenMissingAndOptedIn) {
  StandIn s;
  ensure_sccache_server_unless(true);
  {
    t::EnvScope off("SCCACHE_DISABLE", "1");
    ensure_sccache_server_unless(false);
  }
  EXPECT_EQ(s.calls(), "");
  ensure_sccache_server_unless(false);
  // The spawn returns before the script has written its line, so the log has to be polled.
  EXPECT_TRUE(jiv::testing::eventually([&] { return s.calls() == "--start-server\n"; })) << s.calls();
  // The census sees the server, so the next check starts no second one.
  EXPECT_TRUE(jiv::testing::eventually([&] { return sccache_server_pid().has_value(); }));
  ensure_sccache_server();
  EXPECT_EQ(s.calls(), "--start-server\n");
  stop_server_processes();
}

TEST(SccacheRestart, StopThatSucceedsLateIsFollowedByNoKill) {
  StandIn s;
  t::ChildProcesses kids;
  // The sleeper only lends its pid as the server's. The scripted stop does not touch it, so its
  // survival shows that restart_sccache_now sent no kill.
  pid_t server = kids.sleeper();
  auto start = process_proof::process_start_time(static_cast<uint32_t>(server));
  ASSERT_TRUE(start);
  // Three seconds is well inside the ten-second wait, so the exit code 0 is seen and counts as a
  // successful stop.
  t::EnvScope env({{"FAKE_STOP_DELAY", "3"}, {"FAKE_STOP_EXIT", "0"}});
  restart_sccache_now(static_cast<uint32_t>(server), start);
  EXPECT_EQ(::kill(server, 0), 0) << "the server was killed after a successful stop";
  EXPECT_TRUE(jiv::testing::eventually([&] { return s.calls() == "--stop-server\n--start-server\n"; })) << s.calls();
  stop_server_processes();
}

TEST(SccacheRestart, FailedStopKillsOnlyAProvenServer) {
  StandIn s;
  t::EnvScope env({{"FAKE_STOP_EXIT", "1"}, {"JIV_SCCACHE", std::nullopt}});
  t::ChildProcesses kids;
  pid_t other = kids.sleeper();
  auto start = process_proof::process_start_time(static_cast<uint32_t>(other));
  ASSERT_TRUE(start);
  // The pid now names a process with another start time: reused, never signalled.
  restart_sccache_now(static_cast<uint32_t>(other), *start + 60000000);
  EXPECT_EQ(::kill(other, 0), 0);
  int status = 0;
  // A result of 0 means the child is still running. Probing with signal 0 would not settle that,
  // since it also succeeds for a dead child not yet reaped.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
  // Without a start time there is no proof either.
  restart_sccache_now(static_cast<uint32_t>(other), std::nullopt);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
  // The server itself, proven by its start time, is killed.
  restart_sccache_now(static_cast<uint32_t>(other), start);
  // This call also reaps the child and fills `status`, which the next check reads.
  EXPECT_TRUE(jiv::testing::eventually([&] { return ::waitpid(other, &status, WNOHANG) == other; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(s.calls(), "--stop-server\n--stop-server\n--stop-server\n") << "not opted in: no fresh server";
}

TEST(LiveCwds, CachedForThirtySeconds) {
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(2'000'000'000)));
  int computed = 0;
  auto compute = [&]() -> internal::Cwds {
    ++computed;
    // The path carries the call count, so a result shows which computation produced it.
    return std::vector<fs::path>{"/w" + std::to_string(computed)};
  };
  auto first = internal::live_cwds_cached_with(compute);
  clock.advance(std::chrono::seconds(29));
  auto second = internal::live_cwds_cached_with(compute);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(second, first);
  // The total is now 30 seconds, the first moment at which the copy no longer serves.
  clock.advance(std::chrono::seconds(1));
  auto failing = [&]() -> internal::Cwds {
    ++computed;
    return std::nullopt;
  };
  // The failure itself is returned, not the older list.
  EXPECT_EQ(internal::live_cwds_cached_with(failing), std::nullopt);
  EXPECT_EQ(computed, 2);
  // The clock has not moved since the failure, yet this computes again; the count went 1, 2, 3,
  // hence "/w3".
  auto third = internal::live_cwds_cached_with(compute);
  EXPECT_EQ(computed, 3);
  EXPECT_EQ(third, (std::vector<fs::path>{"/w3"})) << "a failure keeps no entry fresh";
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
