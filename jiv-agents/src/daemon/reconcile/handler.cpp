/*
 * Serves one reconcile request from start to finish: the full pass runs inside the call, a failed
 * pass becomes an internal error response, and a finished one is turned into a JSON object from
 * the rows, registry and outcome it carries. The two probers decide whether a Codex row's thread
 * is held, and both count a row as not held when there is no thread table.
 */
#include "daemon/reconcile/handler.h"

#include "daemon/context/registry_access.h"
#include "daemon/lanes/thread_actors.h"

namespace jiv::reconcile {

CodexThreadProber request_prober(const daemon::Ctx& ctx) {
  auto table = ctx.thread_actors;
  return [table](const state::RegistryEntry& row) { return table && table->find(row.name) != nullptr; };
}

CodexThreadProber sweep_prober(const daemon::Ctx& ctx) {
  auto table = ctx.thread_actors;
  // An empty answer from try_has becomes true, while a missing table still gives false.
  return [table](const state::RegistryEntry& row) { return table && table->try_has(row.name).value_or(true); };
}

namespace {

std::string provider_of(const state::Registry& reg, const std::string& name) {
  for (const auto& r : reg.agents)
    if (r.name == name) return daemon::effective_harness(r);
  return "";
}

}  // namespace

json_text::Json reconcile_answer(const PassResult& pass) {
  using Json = json_text::Json;
  const auto& o = pass.outcome;
  auto named = [&](const std::vector<std::string>& names) {
    Json a = Json::array();
    for (const auto& n : names) a.push_back(Json{{"name", n}, {"provider", provider_of(pass.registry, n)}});
    return a;
  };
  Json skipped = Json::array();
  // Deferred rows are the tail of the pass order: 10 rows with 3 remaining start at index 7. The
  // min keeps the unsigned subtraction from wrapping if the count exceeds the rows.
  size_t first = pass.rows.size() - std::min(o.remaining_count, pass.rows.size());
  for (size_t i = first; i < pass.rows.size(); ++i)
    skipped.push_back(Json{{"name", pass.rows[i].name}, {"provider", daemon::effective_harness(pass.rows[i])}});
  Json errors = Json::array();
  Json inconsistent = Json::array();
  for (const auto& [name, reason] : o.inconsistent) {
    errors.push_back(Json{{"name", name}, {"reason", reason}});
    inconsistent.push_back(name);
  }
  Json out = Json::object();
  out["scanned"] = pass.rows.size();
  out["orphaned"] = named(o.orphans);
  out["recovered"] = named(o.recovered);
  out["skipped"] = std::move(skipped);
  out["errors"] = std::move(errors);
  out["updated"] = o.updated;
  out["orphans"] = o.orphans;
  out["inconsistent"] = std::move(inconsistent);
  // This is the raw count, without the clamp applied to the skipped list.
  out["deferred"] = o.remaining_count;
  return out;
}

protocol::Response handle_reconcile_with(const daemon::Ctx& ctx, const protocol::Request& req, const PassSeams& seams) {
  auto pass = run_reconcile_sweep(ctx.home, ctx.emitter, request_prober(ctx), false, seams);
  if (!pass) return protocol::Response::err(req.id, protocol::ErrorCode::internal, pass.error());
  return protocol::Response::ok(req.id, reconcile_answer(*pass));
}

protocol::Response handle_reconcile(const daemon::Ctx& ctx, const protocol::Request& req) {
  return handle_reconcile_with(ctx, req, live_seams());
}

}  // namespace jiv::reconcile
