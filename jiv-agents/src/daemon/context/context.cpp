#include "daemon/context/context.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "client/rpc/routing.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::daemon {

namespace fs = std::filesystem;

DaemonOptions DaemonOptions::defaults() {
  DaemonOptions o;
  o.worker_bin = resolve_worker_bin();
  return o;
}

fs::path resolve_worker_bin() {
  if (auto v = env::var("JIV_AGENTS_WORKER_BIN")) return fs::path(*v);
  std::error_code ec;
  auto exe = census::own_executable(ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path() / "jiv-agents-worker";
  return "jiv-agents-worker";
}

DaemonError DaemonError::registry_state(state::StateError e) {
  DaemonError out(Kind::state);
  out.state_error = std::move(e);
  return out;
}

std::string DaemonError::message() const {
  switch (kind) {
    case Kind::io:
      return "io: " + text;
    case Kind::already_serving:
      return "another daemon is already serving on " + text;
    case Kind::socket_permission:
      return "socket permission invariant failed: " + text;
    case Kind::lock_unsupported:
      return "filesystem does not support advisory locking at " + path + ": " + text;
    case Kind::state:
      return "state: " + (state_error ? state_error->message() : text);
  }
  return text;
}

void Emitter::emit(const std::string& type, const Json& data) const {
  routing::append_event(journal, type, data, source);
}

std::string_view phase_name(DaemonPhase p) {
  switch (p) {
    case DaemonPhase::cold_start:
      return "cold_start";
    case DaemonPhase::recovering:
      return "recovering";
    case DaemonPhase::serving:
      return "serving";
    case DaemonPhase::idle_pending_exit:
      return "idle_pending_exit";
    case DaemonPhase::shutting_down:
      return "shutting_down";
    case DaemonPhase::exited:
      return "exited";
  }
  return "cold_start";
}

void emit_state(const Emitter& e, DaemonPhase p) {
  Json d = Json::object();
  d["state"] = std::string(phase_name(p));
  e.emit("daemon_state", d);
}

}  // namespace jiv::daemon
