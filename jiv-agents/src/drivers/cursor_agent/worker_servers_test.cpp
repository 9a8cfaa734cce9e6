// Worker-server capture and reap over real processes: a cursor-agent stand-in
// that starts worker servers below itself, one of them deaf to SIGTERM.
#include "drivers/cursor_agent/worker_servers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"

extern char** environ;

namespace jiv::cursor_agent {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using census::ProcessRow;

// A process group the test started; killed and reaped whatever the test did.
struct Group {
  pid_t pid = -1;
  ~Group() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The stand-in's tree: agent (the script) -> sh -> worker server (a grandchild),
// agent -> a helper named cursor-agent without worker-server, and, when asked,
// agent -> a worker server that ignores SIGTERM.
pid_t start_agent(bool stubborn, Group& g) {
  const fs::path dot = t::tree() / "home" / ".cursor";
  fs::create_directories(dot);
  const fs::path worker = dot / "worker-server";
  if (!fs::exists(worker)) fs::copy_file("/bin/sleep", worker);
  t::write_file(dot / "deaf-worker-server", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  fs::permissions(dot / "deaf-worker-server", fs::perms::owner_all);
  const fs::path agent = t::tree() / "bin" / "cursor-agent";
  t::write_file(agent, std::string("#!/bin/sh\n") +
                           "sh -c '\"$W\" 300 & wait' &\n"
                           "sh -c 'sleep 300' cursor-agent-helper &\n" +
                           (stubborn ? "\"$D\" &\n" : "") + "wait\n");
  fs::permissions(agent, fs::perms::owner_all);
  // The stand-in finds its servers through W and D, so no command line but theirs names them.
  t::EnvScope env{{{"W", worker.string()}, {"D", (dot / "deaf-worker-server").string()}}};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string prog = agent.string();
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  g.pid = pid;
  return pid;
}

// Polls the process table until `want` worker servers stand below `root` (counting attempts).
std::vector<std::uint32_t> wait_for_workers(pid_t root, std::size_t want) {
  std::vector<std::uint32_t> got;
  for (int attempt = 0; attempt < 400 && got.size() < want; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = select_owned_worker_server_pids(census::process_table(), static_cast<std::uint32_t>(root));
  }
  return got;
}

TEST(CursorWorkerServers, CommandTest) {
  struct Case {
    const char* command;
    bool want;
  };
  const Case cases[] = {
      {"node /home/u/.cursor/WORKER-SERVER.js", true},
      {"cursor-agent --worker-server", true},
      {"cursor-agent agent", false},
      {"worker-server --port 1", false},
      {"/opt/.cursor-x/worker-server", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cursor_worker_server_command(c.command), c.want) << c.command;
}

TEST(CursorWorkerServers, SelectionWalksDescendantsOnly) {
  const std::vector<ProcessRow> rows = {
      {10, 1, "cursor-agent"},                 // the root, never selected
      {11, 10, "sh -c x"},                     //
      {12, 11, "node /u/.cursor/worker-server"},  // grandchild
      {13, 10, "cursor-agent helper"},         // no worker-server
      {14, 1, "node /u/.cursor/worker-server"},   // not below the root
      {15, 10, "cursor-agent worker-server"},  //
      {1, 0, "cursor-agent worker-server"},    // pid 1 and ppid 0 are passed over
      {16, 0, "cursor-agent worker-server"},
  };
  EXPECT_EQ(select_owned_worker_server_pids(rows, 10), (std::vector<std::uint32_t>{12, 15}));
}

TEST(CursorWorkerServers, CaptureNeedsTheLiveOwner) {
  struct Case {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
    std::string error;
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t self_start = process_proof::process_start_time(self).value_or(0);
  const Case cases[] = {
      {std::nullopt, 1, "cursor-agent worker-server ownership requires the pane pid"},
      {self, std::nullopt, "cursor-agent worker-server ownership requires the pane start time"},
      {self, self_start + 3'600'000'000ULL, "cursor-agent pane ownership token did not match live pid " +
                                                std::to_string(self)},
      {2147483000U, 1, "cursor-agent pane ownership token did not match live pid 2147483000"},
  };
  for (const auto& c : cases) {
    auto r = capture_detached_worker_servers(c.pid, c.start);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto none = reap_detached_worker_servers({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(CursorWorkerServers, CapturedServersAreEndedAndTheAgentIsLeftAlone) {
  Group g;
  const pid_t agent = start_agent(false, g);
  ASSERT_EQ(wait_for_workers(agent, 1).size(), 1u);
  const auto agent_start = process_proof::process_start_time(static_cast<std::uint32_t>(agent));
  ASSERT_TRUE(agent_start);
  auto captured = capture_detached_worker_servers(static_cast<std::uint32_t>(agent), *agent_start);
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(captured->size(), 1u) << "the grandchild worker server only";
  const std::uint32_t worker = captured->front().pid;
  auto rows = census::process_table();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& r) { return r.pid == worker; });
  ASSERT_NE(row, rows.end());
  EXPECT_NE(row->command.find("/.cursor/worker-server"), std::string::npos) << row->command;
  EXPECT_NE(row->ppid, static_cast<std::uint32_t>(agent)) << "a grandchild, not a child";
  auto reaped = reap_detached_worker_servers(*captured);
  ASSERT_TRUE(reaped) << reaped.error();
  EXPECT_EQ(*reaped, 1u);
  // Asked again after the zombie check: a zombie its parent reaps between the
  // two reads has no state left to read and would pass for a live process.
  const auto ours = [&] { return process_proof::pid_is_ours(worker, captured->front().start_us); };
  EXPECT_FALSE(ours() && !census::pid_is_zombie(worker) && ours());
  EXPECT_TRUE(process_proof::pid_is_ours(static_cast<std::uint32_t>(agent), agent_start)) << "the agent was not touched";
  // Reaped again, the server is already gone: counted, not an error.
  auto again = reap_detached_worker_servers(*captured);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 1u);
}

TEST(CursorWorkerServers, AReusedPidIsNeverSignalledAndADeafServerSurvivesWithAnError) {
  Group g;
  const pid_t agent = start_agent(true, g);
  ASSERT_EQ(wait_for_workers(agent, 2).size(), 2u);
  auto captured = capture_detached_worker_servers(static_cast<std::uint32_t>(agent),
                                                  process_proof::process_start_time(static_cast<std::uint32_t>(agent)));
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(captured->size(), 2u);
  // A captured pid whose start time no longer matches stands for a pid a new process took.
  auto changed = *captured;
  changed.front().start_us += 3'600'000'000ULL;
  auto refused = reap_detached_worker_servers(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cursor-agent worker-server pid " + std::to_string(changed.front().pid) + " identity changed");
  for (const auto& s : *captured)
    EXPECT_TRUE(process_proof::pid_is_ours(s.pid, s.start_us)) << "nothing was signalled: " << s.pid;
  auto r = reap_detached_worker_servers(*captured);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" survived teardown"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace jiv::cursor_agent
