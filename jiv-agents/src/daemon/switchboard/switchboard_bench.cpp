// One switchboard turn through the daemon's socket beside what it cannot avoid:
// on the Codex lane, the same turn handed by a thread actor straight to the
// Codex stand-in, up to its acceptance; on the stream lane, one raw write_turn and read_frames
// exchange with a stand-in stream worker. Samples alternate, so both meet the
// same load. The delivery must journal its event durably before it answers and
// the stream lane must prove the worker live first, which the bare baselines
// skip, and every turn crosses the daemon's socket: each lane's floor is its
// baseline plus those steps, timed in the same turn.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "client/rpc/client.h"
#include "daemon/context/context.h"
#include "daemon/lanes/codex_thread_actor.h"
#include "daemon/lanes/lane_thread.h"
#include "daemon/lanes/stream_client.h"
#include "drivers/codex/codex_inject.h"
#include "fakes/stream_worker.h"
#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"
#include "protocol/wire/protocol.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;

namespace {

fs::path g_home;

void stop_all() {
  std::ifstream f(g_home / "supervisor.sock.lock");
  long pid = 0;
  if (f >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)std::system((jiv::testing::fake_bin("codex").string() + " app-server daemon stop >/dev/null 2>&1").c_str());
}

// The same turn handed by a thread actor of this process straight to the stand-in, up to its acceptance.
bool actor_accept(jiv::lanes::CodexThreadActor& actor) {
  jiv::lanes::AcceptSlot accept;
  auto accepted = accept.get_future();
  if (!actor.submit_with_accept("ping", std::move(accept))) return false;
  if (accepted.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  try {
    return accepted.get().has_value();
  } catch (const std::future_error&) {
    return false;
  }
}

OJson identity_of(const jiv::state::RegistryEntry& row) {
  return {{"harness", row.harness.value_or("")},
          {"short_id", row.short_id},
          {"created_at", row.created_at},
          {"session_id", row.harness_session_id ? OJson(*row.harness_session_id) : OJson(nullptr)}};
}

// One switchboard request on the daemon's socket; true when it was delivered.
bool socket_turn(const fs::path& sock, const jiv::state::RegistryEntry& to) {
  auto fd = jiv::client::connect_unix(sock);
  if (!fd) return false;
  jiv::protocol::Request req{
      1, "agent.switchboard",
      {{"to", to.name}, {"from", "bench"}, {"body", "ping"}, {"recipient_identity", identity_of(to)}, {"mirror", false}}};
  bool ok = jiv::protocol::write_request(*fd, req, Clock::now() + std::chrono::seconds(30)).has_value();
  if (ok) {
    auto r = jiv::protocol::read_response(*fd, Clock::now() + std::chrono::seconds(30));
    ok = r && r->result && (*r->result)["delivered"] == true;
  }
  ::close(*fd);
  return ok;
}

// The same method refused at its first check: the daemon's own hop (connect,
// frame, the pool, the answer) with none of the turn's work.
bool socket_hop(const fs::path& sock) {
  auto fd = jiv::client::connect_unix(sock);
  if (!fd) return false;
  jiv::protocol::Request req{1, "agent.switchboard", OJson::object()};
  bool ok = jiv::protocol::write_request(*fd, req, Clock::now() + std::chrono::seconds(30)).has_value();
  if (ok) {
    auto r = jiv::protocol::read_response(*fd, Clock::now() + std::chrono::seconds(30));
    ok = r && !r->result;
  }
  ::close(*fd);
  return ok;
}

}  // namespace

int main() {
  own_the_daemons();
  const std::string agents = bin_dir() + "/jiv-agents";
  ::setenv("JIV_AGENTS_DAEMON_BIN", (bin_dir() + "/jiv-agents-daemon").c_str(), 1);
  fs::path scratch = fs::path(scratch_dir()) / "switchboard-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "work");
  point_home_at((scratch / "home").string());
  const auto home = jiv::paths::AgentsHome::from_env();
  g_home = home.path();
  use_codex_stand_in(scratch.string());
  std::atexit(stop_all);

  jiv::state::RegistryEntry codex;
  codex.name = "bench";
  codex.harness = "codex";
  codex.host_mode = "interactive";
  codex.harness_session_id = "thr-bench-00000001";
  codex.cwd = (scratch / "work").string();
  codex.created_at = "2026-01-01T00:00:00Z";
  codex.status = jiv::state::AgentStatus::Live;
  jiv::state::RegistryEntry claude;
  claude.name = "streamer";
  claude.harness = "claude";
  claude.short_id = "strm0001";
  claude.harness_session_id = "sess-streamer";
  claude.created_at = "2026-01-01T00:00:01Z";
  claude.status = jiv::state::AgentStatus::Live;
  auto seeded = jiv::state::update_registry(home.registry_json(), [&](jiv::state::Registry& r) {
    r.agents.push_back(codex);
    r.agents.push_back(claude);
  });
  if (!seeded) {
    std::fprintf(stderr, "seeding the registry failed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  const fs::path worker = *jiv::paths::worker_sock(home, claude.short_id);
  jiv::fakes::StreamWorker stream(worker, jiv::fakes::StreamWorker::replying("pong"));

  // The first ask starts the daemon and the app-server and reopens the thread.
  (void)time_command({agents, "ask", "bench", "warm"}, 3);
  const fs::path sock = g_home / "supervisor.sock";
  if (!socket_turn(sock, codex) || !socket_turn(sock, claude)) {
    std::fprintf(stderr, "the daemon did not deliver the warm-up turns\n");
    return 1;
  }
  auto direct =
      jiv::lanes::LaneThread::connect(jiv::codex_inject::codex_app_server_socket_path(), scratch / "work", std::nullopt);
  if (!direct) {
    std::fprintf(stderr, "stand-in app-server did not answer: %s\n", direct.error().c_str());
    return 1;
  }
  auto actor = jiv::lanes::into_actor(std::move(*direct), [](const jiv::lanes::TurnReceipt&) {},
                                      [](jiv::lanes::ThreadTurnPhase) {});
  // The floors journal into a journal of their own, so their rows meet the daemon's only on the disk.
  jiv::daemon::Emitter floor_journal{scratch / "floor" / "events.jsonl", "daemon"};
  fs::create_directories(scratch / "floor");
  jiv::store_conn::KeepOpen keep;  // as the daemon's threads keep theirs
  const OJson event = {{"name", "bench"}, {"from_name", "bench"}, {"provider", "claude"}, {"transport", "switchboard"},
                       {"mirrored", false}, {"is_error", false}};
  bool ok = true;
  // The lanes are timed apart: a Codex turn's row writes in the daemon would fall on the stream turn after it.
  auto stream_figures = time_calls_in_turn(
      {[&] { ok &= socket_turn(sock, claude); },
       [&] { ok &= jiv::lanes::drive_stream_turn(worker, "ping", std::chrono::seconds(10)).has_value(); },
       [&] {
         ok &= socket_hop(sock);
         ok &= jiv::lanes::is_live_stream_thread(worker);
         ok &= jiv::lanes::drive_stream_turn(worker, "ping", std::chrono::seconds(10)).has_value();
         floor_journal.emit("agent_deliver_injected", event);
       }},
      60);
  auto figures = time_calls_in_turn({[&] { ok &= socket_turn(sock, codex); },
                                     [&] { ok &= actor_accept(*actor); },
                                     [&] {
                                       ok &= socket_hop(sock);
                                       ok &= actor_accept(*actor);
                                       floor_journal.emit("agent_deliver_injected", event);
                                     }},
                                    60);
  (void)actor->shutdown();
  if (!ok) {
    std::fprintf(stderr, "a timed turn failed\n");
    return 1;
  }
  report("switchboard turn into a Codex thread on supervisor.sock vs the same turn from a thread actor to the stand-in",
         figures[0], figures[1]);
  report("switchboard stream turn on supervisor.sock vs one raw write_turn/read_frames exchange with the worker",
         stream_figures[0], stream_figures[1]);
  report("floor of the Codex lane: a refused call's daemon hop, the actor's turn and one durable event vs the actor's turn",
         figures[2], figures[1]);
  report("floor of the stream lane: a refused call's daemon hop, the liveness ping, the exchange and one durable event vs "
         "the exchange",
         stream_figures[2], stream_figures[1]);
  return 0;
}
