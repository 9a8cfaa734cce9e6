// An ask of a Codex thread agent through jiv-agents, the daemon and the Codex
// stand-in, beside what it cannot avoid: the stand-in's own turn (turn/start to
// turn/completed on a connection of its own) plus one fast-verb start-up of
// jiv-agents. Samples alternate round by round, so both meet the same load.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "client/rpc/client.h"
#include "daemon/lanes/lane_thread.h"
#include "daemon/lanes/thread_requests.h"
#include "drivers/codex/codex_inject.h"
#include "home/paths/paths.h"
#include "protocol/wire/protocol.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_home;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void stop_all() {
  std::ifstream f(g_home / "supervisor.sock.lock");
  long pid = 0;
  if (f >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)std::system((jiv::testing::fake_bin("codex").string() + " app-server daemon stop >/dev/null 2>&1").c_str());
}

// One turn straight against the stand-in: the request, then frames until its completion.
bool raw_turn(jiv::lanes::LaneThread& t, const std::string& thread, uint64_t id) {
  auto frame = jiv::lanes::turn_start_request_json_full(id, thread, "ping", std::nullopt, {}, nullptr, t.posture);
  if (!jiv::codex_thread::write_frame(t.conn, frame)) return false;
  for (int i = 0; i < 64; ++i) {
    auto v = jiv::codex_thread::read_value(t.conn, std::chrono::seconds(10));
    if (!v) return false;
    if (v->is_object() && v->value("method", "") == "turn/completed") return true;
  }
  return false;
}

// One agent.ask request straight on the daemon's socket, as the client sends it.
bool socket_ask(const fs::path& sock) {
  auto fd = jiv::client::connect_unix(sock);
  if (!fd) return false;
  jiv::protocol::Request req{1, "agent.ask", {{"name", "bench"}, {"message", "ping"}}};
  bool ok = jiv::protocol::write_request(*fd, req, Clock::now() + std::chrono::seconds(30)).has_value();
  if (ok) {
    auto r = jiv::protocol::read_response(*fd, Clock::now() + std::chrono::seconds(30));
    ok = r && r->result;
  }
  ::close(*fd);
  return ok;
}

}  // namespace

int main() {
  own_the_daemons();
  const std::string agents = bin_dir() + "/jiv-agents";
  ::setenv("JIV_AGENTS_DAEMON_BIN", (bin_dir() + "/jiv-agents-daemon").c_str(), 1);
  fs::path scratch = fs::path(scratch_dir()) / "ask-bench";
  fs::create_directories(scratch / "work");
  point_home_at((scratch / "home").string());
  g_home = jiv::paths::AgentsHome::from_env().path();
  use_codex_stand_in(scratch.string());
  std::atexit(stop_all);

  jiv::state::RegistryEntry row;
  row.name = "bench";
  row.harness = "codex";
  row.host_mode = "interactive";
  row.harness_session_id = "thr-bench-00000001";
  row.cwd = (scratch / "work").string();
  row.status = jiv::state::AgentStatus::Live;
  auto seeded = jiv::state::update_registry(jiv::paths::AgentsHome::from_env().registry_json(),
                                            [&](jiv::state::Registry& r) { r.agents.push_back(row); });
  if (!seeded) {
    std::fprintf(stderr, "seeding the registry failed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  // The first ask starts the daemon and the app-server and reopens the thread.
  auto warm = time_command({agents, "ask", "bench", "warm"}, 3);
  (void)warm;
  auto direct = jiv::lanes::LaneThread::connect(jiv::codex_inject::codex_app_server_socket_path(), scratch / "work",
                                                std::nullopt);
  if (!direct) {
    std::fprintf(stderr, "stand-in app-server did not answer: %s\n", direct.error().c_str());
    return 1;
  }
  uint64_t id = 10;
  for (int i = 0; i < 5; ++i) raw_turn(*direct, row.harness_session_id.value(), id++);

  std::vector<double> asks, baseline, socket_asks, turns;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 6; ++i) {
      auto t0 = Clock::now();
      auto fast = time_command({agents, "state-root"}, 1);
      (void)fast;
      double start_up = micros_since(t0);
      t0 = Clock::now();
      if (!raw_turn(*direct, row.harness_session_id.value(), id++)) return 1;
      double turn = micros_since(t0);
      turns.push_back(turn);
      baseline.push_back(start_up + turn);
      t0 = Clock::now();
      if (!socket_ask(g_home / "supervisor.sock")) return 1;
      socket_asks.push_back(micros_since(t0));
      t0 = Clock::now();
      (void)time_command({agents, "ask", "bench", "ping"}, 1);
      asks.push_back(micros_since(t0));
    }
  }
  report("codex thread ask via jiv-agents and the daemon vs stand-in turn + fast-verb start-up", summarize(asks),
         summarize(baseline));
  report("agent.ask on supervisor.sock (no client process) vs stand-in turn", summarize(socket_asks), summarize(turns));
  return 0;
}
