#include "daemon/convert/convert.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <nlohmann/json.hpp>

#include "evidence/scrape/scrape.h"
#include "daemon/convert/client_resume.h"
#include "daemon/convert/keeper_rebind.h"
#include "daemon/convert/server_resume.h"
#include "harness/capabilities/harness_capabilities.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/validate.h"
#include "resume/pane_stop/mux_pane.h"

namespace jiv::daemon::convert {

namespace {

using jiv::convert::KeeperSighting;
using jiv::convert::PaneRead;
using protocol::ErrorCode;
using protocol::Response;

// The keeper listing is bounded as the pane listing is: one that overruns shows no keepers.
constexpr uint64_t kKeeperListSecs = 15;

bool bool_param(const protocol::Request& req, const char* key) {
  if (!req.params.is_object()) return false;
  auto it = req.params.find(key);
  return it != req.params.end() && it->is_boolean() && it->get<bool>();
}

Answer answer(Response r) { return Answer{std::move(r)}; }

// A route carries a plan out under the lock the preparation took; `lost` is the
// answer when it dies before answering.
using Route = Response (*)(const Ctx&, const protocol::Request&, const ConvertPlan&);
struct RouteEntry {
  const char* strategy;
  Route route;       // null while the route is not built
  const char* lost;  // the shutting_down text for a route that died
};

const RouteEntry kRoutes[] = {
    {"server-resume", run_server_resume, "convert: the handler was dropped before it ran"},
    {"keeper-rebind", run_keeper_rebind, "convert: the rebind was dropped before it ran"},
    {"client-resume",
     [](const Ctx& ctx, const protocol::Request& req, const ConvertPlan& plan) {
       return run_client_resume(ctx, req, plan, allow_new_id(req));
     },
     "convert: the relaunch was dropped before it ran"},
};

Response not_wired(uint64_t id, const ConvertPlan& plan) {
  return Response::err(id, ErrorCode::internal,
                       fmt::format("convert {}: the {} strategy is not wired yet. The plan is sound - re-run with "
                                   "--dry-run to read it - but no step of it has run, and the row is untouched.",
                                   plan.name, plan.strategy));
}

}  // namespace

std::vector<PaneRead> read_panes(const state::RegistryEntry& row) {
  std::optional<std::string> session;
  if (row.mux) session = row.mux->session;
  return pane_stop::pane_list_via_jiv(session);
}

std::vector<KeeperSighting> read_keepers() {
  std::vector<KeeperSighting> out;
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "pane", "keeper", "list", "--json"});
  auto ran = bounded_cmd::output_with_timeout(std::move(cmd), kKeeperListSecs);
  if (!ran || !ran->success()) return out;
  auto doc = json_text::parse(ran->out);
  if (!doc || !doc->is_array()) return out;
  for (const auto& e : *doc)
    if (auto s = KeeperSighting::from_json(e)) out.push_back(std::move(*s));
  return out;
}

void emit_phase(const Ctx& ctx, const ConvertPlan& plan, std::string_view phase, const Json& more) {
  Json data{{"name", plan.name}, {"strategy", plan.strategy}, {"phase", phase}};
  for (const auto& [key, value] : more.items()) data[key] = value;
  ctx.emitter.emit("agent_convert_phase", data);
}

Json plan_json(const ConvertPlan& plan, bool dry_run) {
  Json out = Json::object();
  out["outcome"] = dry_run ? "dry-run" : "converted";
  out["name"] = plan.name;
  out["harness"] = plan.harness;
  out["strategy"] = plan.strategy;
  out["preserves_id"] = plan.preserves_id;
  out["session_id"] = plan.session_id;
  out["pane"] = std::visit(
      [](const auto& h) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, jiv::convert::HandedOffKeeper>)
          return nullptr;
        else
          return Json{{"session", h.pane_session}, {"pane_id", h.pane_id}};
      },
      plan.host);
  out["child_pid"] = jiv::convert::host_child_pid(plan.host);
  out["steps"] = plan.steps;
  out["receipt"] = plan.receipt();
  return out;
}

std::optional<state::RegistryEntry> read_row(const std::filesystem::path& registry, const std::string& name) {
  auto reg = state::load_registry(registry);
  if (!reg) return std::nullopt;
  if (const auto* row = row_named(*reg, name)) return *row;
  return std::nullopt;
}

const state::RegistryEntry* row_named(const state::Registry& reg, const std::string& name) {
  for (const auto& row : reg.agents)
    if (row.name == name) return &row;
  return nullptr;
}

state::RegistryEntry* row_named(state::Registry& reg, const std::string& name) {
  return const_cast<state::RegistryEntry*>(row_named(std::as_const(reg), name));
}

bool allow_new_id(const protocol::Request& req) { return bool_param(req, "allow_new_id"); }

Response refusal_response(uint64_t id, ConvertRefusal refusal) {
  if (auto* done = std::get_if<jiv::convert::AlreadyThread>(&refusal)) {
    Json result = Json::object();
    result["outcome"] = "already-a-thread";
    result["detail"] = fmt::format("{} is already a thread under session {}; nothing to do", done->name,
                                   done->session_id);
    return Response::ok(id, std::move(result));
  }
  return Response::err(id, ErrorCode::invalid_params, std::move(std::get<jiv::convert::Refused>(refusal).sentence));
}

Prepared prepare(const Ctx& ctx, const protocol::Request& req) { return prepare_waiting(ctx, req, kLockWait); }

Prepared prepare_waiting(const Ctx& ctx, const protocol::Request& req, std::chrono::milliseconds lock_wait) {
  const Json* name_param = nullptr;
  if (req.params.is_object())
    if (auto it = req.params.find("name"); it != req.params.end() && it->is_string()) name_param = &*it;
  if (!name_param) return answer(Response::err(req.id, ErrorCode::invalid_params, "convert needs a name"));
  const std::string name = name_param->get<std::string>();
  const bool dry_run = bool_param(req, "dry_run");

  auto lock = agent_lock::AgentLock::acquire(ctx.home, name, lock_wait);
  if (!lock)
    return answer(Response::err(req.id, ErrorCode::internal,
                                fmt::format("convert {}: another writer holds the agent lock{}", name,
                                            agent_lock::holder_note(ctx.home, name))));
  // Every answer from here releases the lock as `lock` goes; only a Run carries it out.
  auto reg = state::load_registry(ctx.home.registry_json());
  if (!reg)
    return answer(Response::err(req.id, ErrorCode::internal,
                                fmt::format("convert {}: registry read failed: {}", name, reg.error().message())));
  const state::RegistryEntry* row = row_named(*reg, name);
  if (!row) return answer(Response::err(req.id, ErrorCode::invalid_params, fmt::format("convert {}: no such agent", name)));

  // Parsed anew per request, so a contract change is read by the next conversion.
  auto unreadable = [&](const harness_capabilities::ContractError& e) {
    return answer(Response::err(req.id, ErrorCode::internal,
                                fmt::format("convert {}: capability contract unreadable: {}", name, e.message())));
  };
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return unreadable(contract.error());
  auto conversion = contract->conversion(state::effective_harness(*row));
  if (!conversion) return unreadable(conversion.error());

  auto panes = read_panes(*row);
  auto keepers = read_keepers();
  auto classified = jiv::convert::classify(*row, *conversion, panes, keepers);
  if (auto* refusal = std::get_if<ConvertRefusal>(&classified))
    return answer(refusal_response(req.id, std::move(*refusal)));
  auto& plan = std::get<ConvertPlan>(classified);
  emit_phase(ctx, plan, dry_run ? "classified-dry-run" : "classified");
  if (dry_run) return answer(Response::ok(req.id, plan_json(plan, true)));
  return Run{std::move(*lock), std::move(plan)};
}

Response run_plan(const Ctx& ctx, const protocol::Request& req, Run run) {
  // The lock is held until the route has answered, lost or not; it goes with `run`.
  for (const auto& r : kRoutes) {
    if (run.plan.strategy != r.strategy) continue;
    if (!r.route) break;
    try {
      return r.route(ctx, req, run.plan);
    } catch (const std::exception&) {
      return Response::err(req.id, ErrorCode::shutting_down, r.lost);
    }
  }
  return not_wired(req.id, run.plan);
}

Response handle_convert(const Ctx& ctx, const protocol::Request& req) {
  Prepared prepared = [&]() -> Prepared {
    try {
      return prepare(ctx, req);
    } catch (const std::exception&) {
      return answer(Response::err(req.id, ErrorCode::shutting_down, "convert: the handler was dropped before it ran"));
    }
  }();
  if (auto* done = std::get_if<Answer>(&prepared)) return std::move(done->response);
  return run_plan(ctx, req, std::move(std::get<Run>(prepared)));
}

}  // namespace jiv::daemon::convert
