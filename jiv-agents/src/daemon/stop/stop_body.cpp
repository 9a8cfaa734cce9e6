/*
 * Answers a stop request by resolving a registry row and handing it to the first lane that fits:
 * Claude, codex thread, keeper thread or worker. Rows already exited and pane rows are answered
 * before any lane is tried. The lanes handled here mark the row only after the end is confirmed,
 * so a failed stop leaves it as it was. The outer handler then reads the answer's flags to decide
 * whether the session's claims are released.
 */
#include "daemon/stop/stop_body.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "daemon/context/context.h"
#include "daemon/context/registry_access.h"
#include "daemon/probes/claims_release.h"
#include "daemon/probes/codex_thread_end.h"
#include "daemon/probes/host_probes.h"
#include "daemon/probes/lifecycle_entry.h"
#include "daemon/stop/claude_stop.h"
#include "daemon/stop/stop_refusal_detail.h"
#include "daemon/stop/stop_transition.h"
#include "home/paths/paths_daemon.h"

namespace jiv::daemon {

namespace {

using Json = json_text::Json;
using protocol::ErrorCode;
using protocol::Response;

// Only a JSON `true` counts; a missing key, a number or the string "yes" reads as false.
bool is_true(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A Claude row the daemon runs in stream mode has its own worker socket. `claude stop`
// knows nothing of that session: it would fail, or answer a stop while the worker and
// its child kept running, so such a row is ended through its worker.
bool runs_a_stream_worker(const paths::AgentsHome& home, const state::RegistryEntry& row) {
  if (row.short_id.empty()) return false;
  // `lstat` does not follow links, so a symlink that points at a socket does not count. A socket
  // file shows only that the path exists as a socket, not that a worker answers on it.
  auto sock = paths::worker_sock(home, row.short_id);
  struct stat st {};
  return sock && ::lstat(sock->c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Response stop_body(const Ctx& ctx, const protocol::Request& req) {
  auto name_it = req.params.find("name");
  // The object check comes before the iterator is compared or read. An empty string passes here
  // and is refused by the lookup below.
  if (!req.params.is_object() || name_it == req.params.end() || !name_it->is_string())
    return Response::err(req.id, ErrorCode::invalid_params, "missing `name`");
  const std::string requested = name_it->get<std::string>();
  const bool cross_project = is_true(req.params, "cross_project");
  const auto registry = ctx.home.registry_json();
  auto doc = load_registry_asserted(registry);
  if (!doc) return registry_read_failed(req.id, doc.error());
  auto resolved = lifecycle::entry_for_lifecycle(requested, registry, *doc, cross_project, true);
  if (!resolved) return Response::err(req.id, ErrorCode::invalid_params, resolved.error());
  const state::RegistryEntry& row = *resolved;
  // Answers and events from here on use the row's stored name, which can differ from the token the
  // caller sent.
  const std::string& name = row.name;

  // A repeated stop ends here, before any lane is asked to act, and the row keeps its first stop
  // record.
  if (row.status == state::AgentStatus::Exited)
    return Response::ok(req.id, Json{{"already_exited", true}, {"short_id", row.short_id}});

  if (row.mux) {
    // A pane agent is ended by killing its pane, never through this verb.
    auto verdict = stop_refusal_detail::pane_verdict(row);
    return Response::err(req.id, ErrorCode::invalid_params,
                         stop_refusal_detail::pane_row_refusal(name, row.mux->session, row.mux->pane_id, verdict.probe,
                                                               verdict.precheck));
  }

  const std::string harness = effective_harness(row);
  // The harness is compared exactly, so "Claude" does not enter this lane. A Claude row with a
  // worker socket goes on to the checks below and reaches its worker through the short id.
  if (harness == "claude" && !runs_a_stream_worker(ctx.home, row))
    return claude_stop::stop_claude(ctx, req, name, row);

  if (is_codex_thread_entry(row)) {
    auto end = rm_teardown::end_codex_thread_confirmed(ctx, row);
    // The thread was not ended, for example because its turn outlasted the interrupt. That is a
    // normal answer with `stopped` false and the reason in `interrupt`, and the row is not marked.
    if (end.kept) {
      ctx.emitter.emit("agent_stop_refused",
                       Json{{"name", name}, {"backend", "codex-thread"}, {"interrupt", end.label}});
      return Response::ok(req.id, Json{{"stopped", false}, {"backend", "codex-thread"}, {"interrupt", end.label}});
    }
    auto marked = mark_stopped(ctx, row, StopMark{std::string("codex-thread"), true});
    // The thread has already ended at this point, so the error says so and no `agent_stopped`
    // event is written.
    if (!marked)
      return registry_write_failed(
          req.id, marked.error(),
          fmt::format("codex thread {} stopped but registry write failed: {}", name, marked.error().message()));
    ctx.emitter.emit("agent_stopped", Json{{"name", name}, {"backend", "codex-thread"}, {"interrupt", end.label}});
    return Response::ok(req.id, Json{{"stopped", true}, {"backend", "codex-thread"}, {"interrupt", end.label}});
  }

  if (auto sock = keeper_thread_sock(row)) {
    // Unlike a kept codex thread, an unconfirmed keeper is an error, since nothing is known about
    // whether it still runs.
    if (!stop_keeper_confirmed(*sock)) {
      ctx.emitter.emit("agent_stop_refused", Json{{"name", name}, {"backend", "keeper-thread"}});
      return Response::err(req.id, ErrorCode::internal,
                           fmt::format("agent {}: keeper did not confirm shutdown; it may still be running", name));
    }
    auto marked = mark_stopped(ctx, row, StopMark{std::string("keeper-thread"), true});
    if (!marked)
      return registry_write_failed(
          req.id, marked.error(),
          fmt::format("keeper thread {} stopped but registry write failed: {}", name, marked.error().message()));
    ctx.emitter.emit("agent_stopped", Json{{"name", name}, {"backend", "keeper-thread"}});
    return Response::ok(req.id, Json{{"stopped", true}, {"backend", "keeper-thread"}});
  }

  if (!row.short_id.empty()) {
    if (!stop_worker_confirmed(ctx, row))
      return Response::err(req.id, ErrorCode::internal,
                           fmt::format("agent {}: worker did not confirm shutdown; it may still be running", name));
    // This lane records the stop without a reason and without stamping `exited_at`, unlike the two
    // thread lanes.
    auto marked = mark_stopped(ctx, row, StopMark{std::nullopt, false});
    if (!marked) {
      ctx.emitter.emit("agent_stop_error", Json{{"name", name}, {"error", marked.error().message()}});
      return registry_write_failed(
          req.id, marked.error(),
          fmt::format("agent {}: worker stopped but registry write failed: {}", name, marked.error().message()));
    }
    ctx.emitter.emit("agent_stopped", Json{{"name", name}});
    return Response::ok(req.id, Json{{"stopped", true}, {"short_id", row.short_id}});
  }

  // No lane reaches the agent: nothing ran, so nothing is claimed stopped or journaled.
  return Response::ok(req.id, Json{{"stopped", false}, {"provider", harness}, {"no_op", true}});
}

// Claims are released only after `stop_body` returns, so an agent whose stop was refused keeps
// them. An error has no result object and is passed through untouched.
Response handle_stop(const Ctx& ctx, const protocol::Request& req) {
  Response resp = stop_body(ctx, req);
  if (!resp.result || !resp.result->is_object()) return resp;
  Json& result = *resp.result;
  if (is_true(result, "no_op")) return resp;
  // An agent that had already exited also gets its claims released, so repeating a stop can finish
  // a release that did not happen before.
  if (!is_true(result, "stopped") && !is_true(result, "already_exited") && !is_true(result, "removed")) return resp;
  auto name_it = req.params.find("name");
  if (name_it == req.params.end() || !name_it->is_string()) return resp;
  std::string name = name_it->get<std::string>();
  std::optional<std::string> session_id, cwd;
  // The row is looked up again because the answer does not carry its session id or directory. If
  // the registry cannot be read or holds no such row, the release still runs with the requested
  // name alone.
  if (auto doc = load_registry_asserted(ctx.home.registry_json())) {
    if (const auto* row = doc->find_name_or_full_session_id(name)) {
      name = row->name;
      session_id = row->harness_session_id;
      cwd = row->cwd;
    }
  }
  release_stopped_claims_into(ctx.emitter, name, session_id, cwd, "stop", result);
  return resp;
}

}  // namespace jiv::daemon
