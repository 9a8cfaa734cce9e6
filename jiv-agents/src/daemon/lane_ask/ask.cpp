#include "daemon/lane_ask/ask.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/rpc/client.h"
#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/internal/routes.h"
#include "daemon/lane_provider/screen.h"
#include "daemon/thread_row/thread_identity.h"
#include "home/paths/paths_daemon.h"
#include "registry/state/update.h"

namespace jiv::lane_ask {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::ErrorCode;
using protocol::Response;
using Json = daemon::Json;

std::string PollError::message() const {
  std::string out = "ask timed out after " + std::to_string(timeout_secs) + "s before reply settled";
  if (snapshot_pending) out += " (worker snapshot read did not return)";
  return out;
}

PollClock PollClock::real() {
  PollClock c;
  c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return c;
}

namespace {

// One connection, one request, one answer, all before the deadline.
struct Exchange {
  enum class Fail { connect, write, read } fail = Fail::connect;
  bool timed_out = false;
};

Result<Response, Exchange> exchange(const fs::path& socket, const protocol::Request& req,
                                    Clock::time_point write_deadline, Clock::time_point read_deadline) {
  auto fd = client::connect_unix(socket);
  if (!fd) return Err(Exchange{Exchange::Fail::connect});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  if (auto w = protocol::write_request(*fd, req, write_deadline); !w)
    return Err(Exchange{Exchange::Fail::write, w.error().timed_out});
  auto r = protocol::read_response(*fd, read_deadline);
  if (!r) return Err(Exchange{Exchange::Fail::read, r.error().timed_out});
  return std::move(*r);
}

}  // namespace

Result<std::string, SnapshotFailure> read_worker_snapshot(const fs::path& socket, Clock::time_point deadline) {
  protocol::Request req{2, "worker.snapshot", protocol::Json::object()};
  auto r = exchange(socket, req, deadline, deadline);
  if (!r) return Err(r.error().timed_out ? SnapshotFailure::timed_out : SnapshotFailure::failed);
  if (r->error || !r->result || !r->result->is_object()) return Err(SnapshotFailure::failed);
  auto it = r->result->find("text");
  if (it == r->result->end() || !it->is_string()) return Err(SnapshotFailure::failed);
  return it->get<std::string>();
}

Result<std::string, PollError> poll_until_ready(const SnapshotReader& reader,
                                                const readiness::ReadinessDetector& detector,
                                                std::chrono::milliseconds interval, uint64_t timeout_secs,
                                                const PollClock& clock) {
  const uint64_t bounded = std::min(timeout_secs, kMaxAskTimeoutSecs);
  const Clock::time_point deadline = clock.now() + std::chrono::seconds(bounded);
  for (;;) {
    if (clock.now() >= deadline) return Err(PollError{bounded, false});
    auto snap = reader(deadline);
    if (!snap) {
      if (snap.error() == SnapshotFailure::timed_out) return Err(PollError{bounded, true});
      clock.sleep(interval);
      continue;
    }
    auto grid = screen::TerminalGrid::with_default_size();
    grid.feed(*snap);
    auto screen = grid.snapshot();
    auto ready = detector.is_ready(screen);
    if (ready && *ready) return std::move(screen.text);
    clock.sleep(interval);
  }
}

namespace {

std::optional<std::string> string_param(const protocol::Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_param(const protocol::Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

uint64_t timeout_param(const protocol::Json& params) {
  if (!params.is_object()) return kDefaultAskTimeoutSecs;
  auto it = params.find("timeout");
  if (it == params.end() || !it->is_number_integer()) return kDefaultAskTimeoutSecs;
  if (it->is_number_unsigned()) return std::min<uint64_t>(it->get<uint64_t>(), kMaxAskTimeoutSecs);
  auto v = it->get<int64_t>();
  return v < 0 ? kDefaultAskTimeoutSecs : std::min<uint64_t>(static_cast<uint64_t>(v), kMaxAskTimeoutSecs);
}

Response first_contact(const daemon::Ctx& ctx, const protocol::Request& req, const std::string& name,
                       const std::string& provider, const std::string& message) {
  const auto& params = req.params;
  std::string cwd_text;
  if (auto cwd = string_param(params, "cwd")) {
    cwd_text = *cwd;
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string native = tmp.native();
    Json d = Json::object();
    d["name"] = name;
    d["fallback"] = text::utf8_lossy(native);
    d["via"] = "ask_first_contact";
    ctx.emitter.emit("agent_spawn_cwd_fallback", d);
    cwd_text = text::valid_utf8(native) ? native : ".";
  }
  Json sp = Json::object();
  sp["name"] = name;
  sp["provider"] = provider;
  sp["cwd"] = cwd_text;
  sp["message"] = message;
  if (auto from = string_param(params, "from_name")) sp["from_name"] = *from;
  if (true_param(params, "yolo")) sp["yolo"] = true;
  protocol::Request spawn{req.id, "agent.spawn", std::move(sp)};
  Response answer = internal::first_contact_spawn(ctx, spawn);
  if (answer.error) return answer;
  std::string short_id;
  if (answer.result && answer.result->is_object()) {
    auto it = answer.result->find("short_id");
    if (it != answer.result->end() && it->is_string()) short_id = it->get<std::string>();
  }
  Json out = Json::object();
  out["created"] = true;
  out["short_id"] = short_id;
  return Response::ok(req.id, std::move(out));
}

Response ask_pty(const daemon::Ctx& ctx, uint64_t id, const state::RegistryEntry& row, const std::string& name,
                 const std::string& harness, const std::string& message, uint64_t timeout_secs) {
  const std::string unreachable = "worker for " + name + " is not reachable";
  auto sock = paths::worker_sock(ctx.home, row.short_id);
  if (!sock) return Response::err(id, ErrorCode::invalid_status, unreachable);
  auto fd = client::connect_unix(*sock);
  if (!fd) return Response::err(id, ErrorCode::invalid_status, unreachable);
  {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{*fd};
    std::string data = message;
    if (data.empty() || data.back() != '\n') data.push_back('\n');
    Json p = Json::object();
    p["data"] = data;
    protocol::Request write{1, "worker.write", std::move(p)};
    const auto ack_deadline = Clock::now() + kWriteAckWait;
    if (!protocol::write_request(*fd, write, ack_deadline))
      return Response::err(id, ErrorCode::internal, "worker write failed");
    auto ack = protocol::read_response(*fd, ack_deadline);
    if (!ack) return Response::err(id, ErrorCode::internal, "no write-ack from worker");
    if (ack->error) {
      std::string m = ack->error->text.empty() ? "worker rejected the write" : ack->error->text;
      return Response::err(id, ErrorCode::internal, m);
    }
  }
  auto detector = readiness::provider_readiness_detector(harness);
  const fs::path socket = *sock;
  auto reply =
      poll_until_ready([&socket](Clock::time_point deadline) { return read_worker_snapshot(socket, deadline); },
                       *detector, kSettleInterval, timeout_secs);
  if (!reply) return Response::err(id, ErrorCode::internal, reply.error().message());
  // The stamp and the event are best effort: the reply has settled either way.
  (void)daemon::update_registry_row_offloaded(ctx.home.registry_json(), state::row_found_by(name),
                                              [&](state::RowEdit& e) {
                                                if (e.row) e.row->last_message_at = time_text::now_rfc3339_like();
                                              });
  Json d = Json::object();
  d["name"] = name;
  d["backend"] = "pty";
  ctx.emitter.emit("agent_ask_done", d);
  Json out = Json::object();
  out["reply"] = *reply;
  out["backend"] = "pty";
  return Response::ok(id, std::move(out));
}

// The ask of `name` answered from the registry as read for it.
Response answer_ask(const daemon::Ctx& ctx, const protocol::Request& req, const std::string& name,
                    const state::Registry& registry) {
  const auto& params = req.params;
  const std::string message = string_param(params, "message").value_or("");
  auto provider = string_param(params, "provider");
  const uint64_t timeout_secs = timeout_param(params);
  const state::RegistryEntry* found = registry.find_name_or_full_session_id(name);
  if (!found) {
    if (provider) return first_contact(ctx, req, name, *provider, message);
    return Response::err(req.id, ErrorCode::invalid_params,
                         "agent '" + name + "' not found; pass --provider to create it on first contact");
  }
  const state::RegistryEntry row = *found;
  if (row.status == state::AgentStatus::Orphaned)
    return Response::err(req.id, ErrorCode::invalid_status,
                         "agent " + name + " is orphaned; use `jiv agents reconcile` or `rm`");
  std::string harness = row.harness && !row.harness->empty() ? *row.harness : row.provider.value_or("");
  if (harness == "codex" && row.host_mode && *row.host_mode == "interactive") {
    if (thread_row::is_codex_thread_entry(row)) return internal::ask_codex_thread(ctx, req.id, row, message);
    if (row.mux)
      return Response::err(req.id, ErrorCode::invalid_status,
                           "agent " + name +
                               " is a pane worker; ask reaches no pane. Send to the pane: `jiv mux pane send " +
                               row.mux->session + ":" + std::to_string(row.mux->pane_id) +
                               " \"...\" --submit`, or ask a hosted thread.");
  }
  return ask_pty(ctx, req.id, row, name, harness, message, timeout_secs);
}

}  // namespace

Response handle_ask(const daemon::Ctx& ctx, const protocol::Request& req) {
  auto name = string_param(req.params, "name");
  if (!name) return Response::err(req.id, ErrorCode::invalid_params, "missing `name`");
  // The ask only reads the registry: the copy kept while the store's revision holds saves a decode per ask.
  auto loaded = daemon::load_registry_cached(ctx.home.registry_json());
  if (!loaded) return daemon::registry_read_failed(req.id, loaded.error());
  return answer_ask(ctx, req, *name, **loaded);
}

}  // namespace jiv::lane_ask
