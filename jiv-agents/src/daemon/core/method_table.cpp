#include "daemon/core/method_table.h"

#include <unistd.h>

#include <cstring>

#include "base/version/version.h"
#include "daemon/context/registry_access.h"
#include "daemon/convert/convert.h"
#include "daemon/list_rows/list_rows.h"
#include "daemon/core/watch.h"
#include "daemon/lane_ask/ask.h"
#include "daemon/lane_ask/review_start.h"
#include "daemon/lanes/spawn_handler.h"
#include "daemon/reconcile/handler.h"
#include "daemon/remove/handle_rm.h"
#include "daemon/rename/rename_handler.h"
#include "daemon/reports/report.h"
#include "daemon/reports/session_report.h"
#include "daemon/stop/stop_body.h"
#include "daemon/switchboard/switchboard.h"
#include "evidence/truth_probe/truth_probe.h"

namespace jiv::daemon {

namespace {

using Handler = protocol::Response (*)(const Ctx&, const protocol::Request&);

// The rows come from the registry the daemon shares between requests while the
// store is unchanged; a failed shared load leaves the probe to read it itself.
protocol::Response handle_truth(const Ctx& ctx, const protocol::Request& req) {
  // The quick look confirms the shared registry from the store's write-ahead
  // header without a statement; only a change takes the revision query.
  if (auto held = peek_registry_cached(ctx.home.registry_json())) return truth_probe::truth_rpc_over(req, held->agents);
  auto registry = load_registry_cached(ctx.home.registry_json());
  if (!registry || !*registry) return truth_probe::truth_rpc(req);
  return truth_probe::truth_rpc_over(req, (*registry)->agents);
}

struct AgentVerb {
  const char* verb;
  Handler handler;      // null while the verb's subsystem is not built
  const char* missing;  // what the refusal names
};

// The agent verbs. A verb whose subsystem has not landed answers `internal`
// naming what is missing; its line gets a handler when it lands.
const AgentVerb kAgentVerbs[] = {
    {"spawn", lanes::handle_spawn, nullptr},
    {"ask", lane_ask::handle_ask, nullptr},
    {"review-start", lane_ask::handle_review_start, nullptr},
    // Both method words are the same delivery.
    {"switchboard", handle_switchboard, nullptr},
    {"switchboard_v2", handle_switchboard, nullptr},
    {"stop", handle_stop, nullptr},
    {"rm", handle_rm, nullptr},
    {"list", list_rows::handle_list, nullptr},
    {"watch", handle_watch, nullptr},
    {"status", handle_status, nullptr},
    {"truth", handle_truth, nullptr},
    {"reconcile", reconcile::handle_reconcile, nullptr},
    {"rename", rename_handler::handle_rename, nullptr},
    {"convert", convert::handle_convert, nullptr},
    {"report", report::handle_report, nullptr},
    // Clients have sent both spellings of the session report; both are the same verb.
    {"session-report", session_report::handle_session_report, nullptr},
    {"session_report", session_report::handle_session_report, nullptr},
};

}  // namespace

protocol::Response dispatch_agent(const Ctx& ctx, const protocol::Request& req) {
  auto verb = protocol::verb_of(req.method);
  if (verb) {
    for (const auto& v : kAgentVerbs) {
      if (*verb != v.verb) continue;
      if (v.handler) return v.handler(ctx, req);
      return protocol::Response::err(
          req.id, protocol::ErrorCode::internal,
          std::string(req.method) + ": not built into this jiv-agents-daemon yet (it needs " + v.missing + ")");
    }
  }
  return protocol::Response::err(req.id, protocol::ErrorCode::unknown_method,
                                 "unknown agent verb in `" + req.method + "`");
}

std::optional<protocol::Response> dispatch_agent_quick(const Ctx& ctx, const protocol::Request& req) {
  auto verb = protocol::verb_of(req.method);
  if (!verb) return std::nullopt;
  if (*verb == "status") {
    auto reg = peek_registry_cached(ctx.home.registry_json());
    if (!reg) return std::nullopt;
    return status_of(ctx, req, *reg);
  }
  if (*verb == "list") return list_rows::handle_list_quick(ctx, req);
  return std::nullopt;
}

protocol::Response handle_status(const Ctx& ctx, const protocol::Request& req) {
  auto loaded = load_registry_cached(ctx.home.registry_json());
  if (!loaded) return registry_read_failed(req.id, loaded.error());
  return status_of(ctx, req, **loaded);
}

protocol::Response status_of(const Ctx& ctx, const protocol::Request& req, const state::Registry& registry) {
  const state::Registry* reg = &registry;
  Json by_status = Json::object();
  uint64_t restarting = 0, channels = 0;
  for (const auto& row : reg->agents) {
    std::string key(state::status_word(row.status));
    key.erase(std::remove(key.begin(), key.end(), '_'), key.end());
    by_status[key] = by_status.contains(key) ? by_status[key].get<uint64_t>() + 1 : 1;
    if (row.status == state::AgentStatus::Restarting) ++restarting;
    if (row.mcp_channel_id) ++channels;
  }
  Json d = Json::object();
  d["state"] = "serving";
  // Read once: the process never changes its id while it serves.
  static const uint64_t pid = static_cast<uint64_t>(::getpid());
  d["pid"] = pid;
  d["uptime_secs"] = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started).count());
  d["version"] = std::string(version::text());
  d["exe_path"] = ctx.exe ? Json(ctx.exe->path.string()) : Json(nullptr);
  d["exe_mtime"] = ctx.exe ? Json(static_cast<int64_t>(ctx.exe->mtime_nanos)) : Json(nullptr);
  d["exe_size"] = ctx.exe ? Json(ctx.exe->size) : Json(nullptr);
  d["pid_start_time"] = ctx.pid_start_time ? Json(*ctx.pid_start_time) : Json(nullptr);
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["daemon"] = d;
  doc["agents"] = {{"total", reg->agents.size()}, {"by_status", by_status}};
  doc["restarts"] = {{"queue_depth", restarting}, {"consecutive_failures_max_seen", 0}};
  doc["channels"] = {{"registered", channels}};
  return protocol::Response::ok(req.id, std::move(doc));
}

}  // namespace jiv::daemon
