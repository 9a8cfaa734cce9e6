// Daemon start to serving with a registry of 200 rows and 200 per-agent
// directories (each start checks every row's state file), beside a start on an
// empty home. Starts alternate between the two homes so both meet the same load;
// every daemon is tied to this process by an owner lease and killed after it answers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "daemon/recovery/agent_state.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;

namespace {

bool answers(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One start: the daemon is spawned and timed until its socket accepts.
double start_to_serving(const std::string& daemon, const fs::path& home) {
  fs::remove(home / "supervisor.sock");
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("JIV_AGENTS_HOME", home.c_str(), 1);
    ::setenv("JIV_STATE_DIR", home.parent_path().c_str(), 1);
    std::freopen("/dev/null", "w", stderr);
    ::execl(daemon.c_str(), daemon.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  while (!answers(home / "supervisor.sock")) {
    if (Clock::now() - t0 > std::chrono::seconds(30)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  jiv::bench::end_child(pid, SIGKILL);
  return us;
}

void fill(const fs::path& home) {
  auto r = state::update_registry(home / "registry.json", [](state::Registry& reg) {
    for (int i = 0; i < 200; ++i) {
      char sid[9];
      std::snprintf(sid, sizeof sid, "%08x", 0x10000000 + i);
      state::RegistryEntry e;
      e.name = "agent-" + std::to_string(i);
      e.cwd = "/w";
      e.harness = "codex";
      e.short_id = sid;
      e.harness_session_id = std::string(sid) + "-0000-4000-8000-000000000000";
      e.status = state::AgentStatus::Live;
      reg.agents.push_back(e);
    }
  });
  if (!r) std::fprintf(stderr, "registry fill failed: %s\n", r.error().message().c_str());
  for (int i = 0; i < 200; ++i) {
    char sid[9];
    std::snprintf(sid, sizeof sid, "%08x", 0x10000000 + i);
    agent_state::AgentState s;
    s.short_id = sid;
    (void)agent_state::write_state_atomic(home / sid / "state.json", s);
  }
}

}  // namespace

int main() {
  own_the_daemons();
  ::setenv("JIV_AGENTS_NO_STARTUP_RECONCILE", "1", 1);
  const std::string daemon = bin_dir() + "/jiv-agents-daemon";
  fs::path scratch = fs::path(scratch_dir()) / "startup-bench";
  fs::remove_all(scratch);
  fs::path empty = scratch / "empty" / "agents", full = scratch / "full" / "agents";
  fs::create_directories(empty);
  fs::create_directories(full);
  fill(full);
  std::vector<double> e, f;
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      e.push_back(start_to_serving(daemon, empty));
      f.push_back(start_to_serving(daemon, full));
    } else {
      f.push_back(start_to_serving(daemon, full));
      e.push_back(start_to_serving(daemon, empty));
    }
  }
  report("daemon start to serving, 200 rows and 200 agent directories vs empty home", summarize(f), summarize(e));
  fs::remove_all(scratch);
  return 0;
}
