// What the frame and the socket add to session truth: `agent.truth` for 50 warm
// handles through a running daemon beside the same answers made in this
// process; and a session report through the program beside a bare client
// sending the same frame (plus the origin record's write and a process start). The daemon started here is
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
#include "registry/identity/session_origin.h"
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
  own_the_daemons();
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
  jiv::protocol::Request empty = truth;
  empty.params = Json{{"handles", Json::array()}};
  Json answer;
  (void)call_once_running(truth, &answer);
  const auto answered = jiv::protocol::Response::ok(1, answer);
  const std::string body = jiv::protocol::response_body(answered);
  (void)jiv::truth_probe::answer_payloads(handles, std::nullopt);  // this process's cursors, warmed once
  // The floor of what the socket and the frame add: a round trip that answers no
  // handle, and the same answer encoded and decoded once.
  auto truth_runs = time_calls_in_turn({[&] { (void)call_once_running(truth); },
                                        [&] { (void)jiv::truth_probe::answer_payloads(handles, std::nullopt); },
                                        [&] { (void)call_once_running(empty); },
                                        [&] {
                                          auto text = jiv::protocol::response_body(answered);
                                          (void)jiv::protocol::decode_response(body);
                                        }},
                                       200);
  report("agent.truth for 50 warm handles through the daemon vs answer_payloads here (goal <= 1.5x)", truth_runs[0],
         truth_runs[1]);
  report("agent.truth for 50 warm handles vs answer_payloads plus the frame floor (printed, not judged)",
         truth_runs[0], plus(truth_runs[1], plus(truth_runs[2], truth_runs[3])));
  report_one("the frame floor: an agent.truth of no handle, then the answer's " + std::to_string(body.size()) +
                 " bytes encoded and decoded",
             plus(truth_runs[2], truth_runs[3]));

  // Each report names a fresh Codex session whose rollout exists, so each one
  // writes its origin record as a session-start hook does; the floor writes one too.
  // The reports run in rounds, each in a date folder made afresh, so every round
  // finds the folder as the first did while the medians gather enough runs to
  // stand above the machine's load.
  const fs::path day = scratch / "codex" / "sessions" / "2026" / "01" / "01";
  ::setenv("CODEX_HOME", (scratch / "codex").c_str(), 1);
  constexpr int kReports = 40;
  constexpr int kRounds = 4;
  auto session_id = [](int i, char side) {
    char id[40];
    std::snprintf(id, sizeof id, "0000000%c-0000-4000-8000-%012d", side, i);
    return std::string(id);
  };
  const std::string machine = jiv::session_origin::machine_identity("bench-machine");
  std::vector<double> report_us, bare_us, start_us, version_us;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(day);
    fs::create_directories(day);
    const int first = round * kReports;  // every report names a session no round named before
    for (int i = first; i < first + kReports; ++i) {
      for (char side : {'a', 'b'}) {
        const std::string sid = session_id(i, side);
        std::ofstream(day / ("rollout-2026-01-01T00-00-00-" + sid + ".jsonl"))
            << R"({"type":"session_meta","payload":{"id":")" << sid << "\"}}\n";
      }
    }
    for (int i = first; i < first + kReports; ++i) {
      const std::string sid = session_id(i, 'a');
      report_us.push_back(
          time_command({agents, "report", "--kind", "session", "--harness", "codex", "--session-id", sid}, 1).p50);
      const std::string floor_sid = session_id(i, 'b');
      jiv::protocol::Request session;
      session.method = "agent.session_report";
      session.params = Json{{"harness", "codex"}, {"session_id", floor_sid}};
      const fs::path rollout = day / ("rollout-2026-01-01T00-00-00-" + floor_sid + ".jsonl");
      bare_us.push_back(time_calls(
                            [&] {
                              auto origin = jiv::session_origin::SessionOrigin::build(
                                  machine, "bench-host", "codex", floor_sid, rollout, std::chrono::system_clock::now());
                              (void)jiv::session_origin::write_if_absent(origin, machine,
                                                                         std::chrono::system_clock::now());
                              (void)call_once_running(session);
                            },
                            1)
                            .p50);
      start_us.push_back(time_command({"/bin/true"}, 1).p50);
      version_us.push_back(time_command({agents, "version"}, 1).p50);
    }
  }
  const auto reports = summarize(report_us);
  report("report --kind session vs a bare client of the same frame plus the origin record's write and a process "
         "start (goal <= 1.3x)",
         reports, plus(summarize(bare_us), summarize(start_us)));
  report("report --kind session vs the fast verb version (printed, not judged)", reports, summarize(version_us));
  // The program's own start-up is most of what a process start costs it; the
  // floor with that start instead of the smallest program's.
  report("report --kind session vs the bare client plus the origin record's write and the program's own start "
         "(version; the floor, printed)",
         reports, plus(summarize(bare_us), summarize(version_us)));
  return 0;
}
