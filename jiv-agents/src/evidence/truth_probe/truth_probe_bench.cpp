// What the frame and the socket add to session truth: `agent.truth` for 50 warm
// handles through a running daemon beside the same answers made in this
// process; and a session report through the program beside a bare client
// sending the same frame (plus a process start). The daemon started here is
// tied to this process by an owner lease and killed at the end.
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
#include "client/rpc/client.h"
#include "evidence/truth_probe/truth_probe.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using jiv::truth_probe::Json;

namespace {

fs::path g_home;

void stop_daemon() {
  std::ifstream f(g_home / "supervisor.sock.lock");
  long pid = 0;
  if (f >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool call_once_running(const jiv::protocol::Request& req, Json* result = nullptr) {
  auto r = jiv::client::call_if_running(jiv::paths::AgentsHome::from_env(), req);
  if (!r || !r->result) return false;
  if (result) *result = *r->result;
  return true;
}

}  // namespace

int main() {
  auto me = static_cast<uint32_t>(::getpid());
  ::setenv("JIV_TEST_OWNER_PID", std::to_string(me).c_str(), 1);
  ::setenv("JIV_TEST_OWNER_BIRTH", std::to_string(jiv::process_proof::process_start_time(me).value_or(0)).c_str(), 1);
  ::setenv("JIV_AGENTS_IDLE_EXIT_SECS", "120", 1);
  ::setenv("JIV_AGENTS_NO_STARTUP_RECONCILE", "1", 1);
  const std::string agents = bin_dir() + "/jiv-agents";
  ::setenv("JIV_AGENTS_DAEMON_BIN", (bin_dir() + "/jiv-agents-daemon").c_str(), 1);
  const fs::path scratch = fs::path(scratch_dir()) / "truth-probe-bench";
  fs::remove_all(scratch);
  point_home_at(scratch.string());
  g_home = jiv::paths::AgentsHome::from_env().path();
  fs::create_directories(g_home);
  std::atexit(stop_daemon);

  std::vector<std::string> handles;
  auto seeded = jiv::state::update_registry_void(g_home / "registry.json", [&](jiv::state::Registry& reg) {
    for (int i = 0; i < 50; ++i) {
      jiv::state::RegistryEntry e;
      e.name = "agent-" + std::to_string(i);
      e.harness = "claude";
      e.harness_session_id = e.name + "-session";
      e.cwd = scratch.string();
      e.status = jiv::state::AgentStatus::Live;
      const fs::path transcript = scratch / (e.name + ".jsonl");
      std::ofstream out(transcript);
      for (int line = 0; line < 200; ++line)
        out << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"role":"assistant","model":"opus","content":"line )"
            << line << "\"}}\n";
      e.transcript_path = transcript.string();
      handles.push_back(e.name);
      reg.agents.push_back(e);
    }
  });
  if (!seeded) {
    std::fprintf(stderr, "registry not seeded: %s\n", seeded.error().message().c_str());
    return 1;
  }
  (void)time_command({agents, "list", "--json", "--no-discovered"}, 1);  // starts the daemon

  jiv::protocol::Request truth;
  truth.method = "agent.truth";
  truth.params = Json{{"handles", handles}};
  // Warm: no answer says "warming" any more.
  for (int i = 0; i < 500; ++i) {
    Json result;
    if (call_once_running(truth, &result) && result["answers"].size() == handles.size() &&
        result.dump().find("\"warming\"") == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto through_daemon = time_calls([&] { (void)call_once_running(truth); }, 200);
  (void)jiv::truth_probe::answer_payloads(handles, std::nullopt);  // this process's cursors, warmed once
  auto in_process = time_calls([&] { (void)jiv::truth_probe::answer_payloads(handles, std::nullopt); }, 200);
  report("agent.truth for 50 warm handles through the daemon vs answer_payloads here (goal <= 1.5x)", through_daemon,
         in_process);

  jiv::protocol::Request session;
  session.method = "agent.session_report";
  session.params = Json{{"harness", "gemini"}, {"session_id", "bench-session"}};
  auto runs = time_commands({{agents, "report", "--kind", "session", "--harness", "gemini", "--session-id",
                              "bench-session"},
                             {"/bin/true"},
                             {agents, "version"}},
                            40);
  auto bare = time_calls([&] { (void)call_once_running(session); }, 40);
  report("report --kind session vs a bare client of the same frame plus a process start (goal <= 1.3x)", runs[0],
         plus(bare, runs[1]));
  report("report --kind session vs the fast verb version (printed, not judged)", runs[0], runs[2]);
  return 0;
}
