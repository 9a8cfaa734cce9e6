#include "daemon/lanes/claude_stream_lane.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/claude_stream_entry.h"
#include "daemon/lanes/spawn_provenance.h"
#include "daemon/lanes/stream_client.h"
#include "home/paths/paths_daemon.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/spawn_edge.h"

extern char** environ;

namespace jiv::lanes {

using Json = nlohmann::ordered_json;
using protocol::ErrorCode;
using protocol::Response;

namespace {

// Holds the session claim while the spawn works; a failure gives it back.
class DaemonClaimGuard {
 public:
  DaemonClaimGuard(std::string session_id, std::string holder, bool armed)
      : session_id_(std::move(session_id)), holder_(std::move(holder)), armed_(armed) {}
  ~DaemonClaimGuard() {
    if (armed_ && !holder_.empty()) (void)claims::release("session:" + session_id_, holder_, std::nullopt, std::nullopt);
  }
  DaemonClaimGuard(const DaemonClaimGuard&) = delete;
  DaemonClaimGuard& operator=(const DaemonClaimGuard&) = delete;
  /// Keeps the claim held past the guard.
  void disarm() { armed_ = false; }

 private:
  std::string session_id_, holder_;
  bool armed_;
};

std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The worker leads a process group of its own and inherits the daemon's
// standard streams; a waiter thread reaps it whenever it ends.
Result<pid_t, int> start_worker(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err(rc);
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return pid;
}

}  // namespace

Response spawn_claude_stream_lane(const std::optional<std::vector<std::string>>& child_argv, const daemon::Ctx& ctx,
                                  const protocol::Request& req, const std::string& name, const std::string& cwd,
                                  const std::optional<std::string>& resume_id,
                                  const std::optional<spawn_contract::SpawnProvenance>& provenance) {
  const Json& params = req.params;
  auto journal = [&](const char* type, Json data) { ctx.emitter.emit(type, data); };

  if (!resume_id || text::trim(*resume_id).empty()) {
    journal("agent_spawn_failed", Json{{"name", name}, {"reason", "claude_host_needs_from"}});
    return Response::err(req.id, ErrorCode::invalid_params,
                         "claude has no fresh interactive host; adopt an idle session: `jiv agents promote <name> "
                         "--from <session-uuid> --provider claude`");
  }
  const std::string session = *resume_id;

  auto snapshot = daemon::load_registry_offloaded(ctx.home.registry_json());
  if (!snapshot) return daemon::registry_read_failed(req.id, snapshot.error());
  if (const auto* row = snapshot->find(name))
    return Response::err(req.id, ErrorCode::agent_exists,
                         "agent " + name + " already exists (short_id=" + row->short_id + "); use `jiv agents rm` first");
  for (auto it = snapshot->agents.rbegin(); it != snapshot->agents.rend(); ++it)
    if (hosts_session_live(*it, session))
      return Response::err(req.id, ErrorCode::invalid_params,
                           "session '" + session + "' is already hosted by live stream thread '" + it->name +
                               "'; one writer per session");

  const std::string short_id = daemon::derive_short_id(name, *snapshot);
  const std::string holder = stream_claim_holder(short_id);
  auto sock = paths::worker_sock(ctx.home, short_id);
  auto timeline = paths::timeline_jsonl(ctx.home, short_id);
  if (!sock || !timeline)
    return Response::err(req.id, ErrorCode::internal, "short id " + short_id + " is not one path component");

  std::vector<std::string> argv;
  if (child_argv) {
    argv = *child_argv;
  } else {
    auto built = stream_child_argv(session, *snapshot);
    if (!built) {
      journal("agent_spawn_failed", Json{{"name", name}, {"reason", "resume_unpinned"}});
      return Response::err(req.id, ErrorCode::invalid_params, built.error());
    }
    argv = std::move(*built);
  }

  bool armed = false;
  auto outcome = claims::acquire_with_session_witness("session:" + session, holder, claims::AcquireOpts{}, nullptr);
  if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value)) {
    journal("agent_spawn_failed",
            Json{{"name", name}, {"reason", "session_claimed"}, {"detail", other->holder}});
    return Response::err(req.id, ErrorCode::invalid_params,
                         "session '" + session + "' is held by another writer (" + other->holder +
                             "); refusing to double-adopt");
  }
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
    journal("agent_stream_claim_unavailable", Json{{"name", name}, {"session_uuid", session}, {"detail", e->message}});
  else
    armed = true;
  DaemonClaimGuard guard(session, holder, armed);

  auto started = start_worker(ctx.options.worker_bin,
                              claude_stream_worker_args(short_id, ctx.home.path(), cwd, session, holder, argv));
  if (!started) {
    const std::string why = std::error_code(started.error(), std::generic_category()).message();
    journal("agent_spawn_failed", Json{{"name", name}, {"reason", "binary_not_found"}, {"detail", why}});
    return Response::err(req.id, ErrorCode::spawn_failed, "could not launch stream worker: " + why);
  }
  const auto worker_pid = static_cast<uint32_t>(*started);
  const auto worker_start = process_proof::process_start_time(worker_pid);

  const auto until = std::chrono::steady_clock::now() + kStreamSocketWait;
  std::error_code ec;
  while (!std::filesystem::exists(*sock, ec) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kStreamSocketPoll);
  if (!std::filesystem::exists(*sock, ec)) {
    journal("agent_create_no_session", Json{{"name", name}, {"short_id", short_id}, {"lane", "stream"}});
    return Response::err(req.id, ErrorCode::spawn_failed, "stream worker did not come up within 10s");
  }

  if (!is_live_stream_thread(*sock)) {
    best_effort_worker_shutdown(*sock);
    journal("agent_create_no_session", Json{{"name", name}, {"short_id", short_id}, {"reason", "not_a_stream_thread"}});
    return Response::err(req.id, ErrorCode::spawn_failed, "stream worker came up but does not serve the stream protocol");
  }
  if (stream_worker_reports_child_alive(*sock) != std::optional<bool>(true)) {
    best_effort_worker_shutdown(*sock);
    journal("agent_create_no_session", Json{{"name", name}, {"short_id", short_id}, {"reason", "resume_child_exited"}});
    return Response::err(req.id, ErrorCode::spawn_failed,
                         "claude --resume child exited before adoption (bad/expired session id, auth failure, or dead "
                         "cwd)");
  }

  auto node = text_param(params, "node");
  std::optional<std::string> spawn_id;
  if (provenance) spawn_id = allocate_spawn_id();
  StreamEntryInputs in{name, short_id, cwd, session, worker_pid, worker_start, *timeline, node, &params, provenance};
  const state::RegistryEntry entry = build_claude_stream_entry(in, spawn_id);
  bool added = false;
  auto tx = daemon::update_registry_offloaded(ctx.home.registry_json(), [&](state::Registry& reg) {
    for (const auto& r : reg.agents)
      if (r.name == entry.name) return;
    for (const auto& r : reg.agents)
      if (hosts_session_live(r, session)) return;
    reg.agents.push_back(entry);
    added = true;
  });
  if (!tx) {
    best_effort_worker_shutdown(*sock);
    journal("agent_spawn_failed", Json{{"name", name}, {"short_id", short_id}, {"reason", "registry_write_failed"}});
    return Response::err(req.id, daemon::state_error_code(tx.error()), "registry write: " + tx.error().message());
  }
  if (!added) {
    best_effort_worker_shutdown(*sock);
    journal("agent_spawn_failed", Json{{"name", name}, {"short_id", short_id}, {"reason", "session_taken_concurrent"}});
    return Response::err(req.id, ErrorCode::agent_exists,
                         "session '" + session + "' was adopted by a concurrent call; this one refused");
  }

  if (ctx.flush_early_reports) ctx.flush_early_reports(ctx, session, name);
  guard.disarm();
  Json extra = Json::object();
  extra["provider"] = "claude";
  extra["short_id"] = short_id;
  extra["lane"] = "stream";
  extra["session_uuid"] = session;
  extra["node"] = node ? Json(*node) : Json(nullptr);
  journal("agent_spawned", spawn_edge::birth_event(name, lineage_from_request(params), extra));

  Json result = Json::object();
  result["short_id"] = short_id;
  result["harness"] = "claude";
  result["status"] = "live";
  result["lane"] = "stream";
  return Response::ok(req.id, result);
}

}  // namespace jiv::lanes
