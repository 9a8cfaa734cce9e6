#include "backlog/dispatch/reuse.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/spawn_failure.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "registry/identity/naming.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::backlog::advance_dispatch {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace reuse_impl {

const std::string* text_member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

fs::path working_dir(const NodeSpawnArgs& args) {
  if (args.cwd) return *args.cwd;
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

/// The node has a finished planning session.
bool planned(const Json& row) {
  if (!row.is_object()) return false;
  auto sessions = row.find("sessions");
  if (sessions == row.end() || !sessions->is_array()) return false;
  for (const auto& s : *sessions) {
    const std::string* phase = text_member(s, "phase");
    const std::string* ended = text_member(s, "ended_at");
    if (phase && *phase == "blueprint" && ended && !ended->empty()) return true;
  }
  return false;
}

void warn_cold(const std::string& node_id, const std::string& why) {
  std::fprintf(stderr, "advance: WARNING: reuse read failed, cold-spawning %s: %s\n", node_id.c_str(), why.c_str());
}

SpawnOutcome failure(std::string message) {
  advance::SpawnFailure f;
  f.message = std::move(message);
  return f;
}

}  // namespace reuse_impl

using namespace reuse_impl;

std::string base_project_id(const fs::path& dir) {
  if (auto v = agents_config::config_lookup(dir, {"project", "id"}); v && v->as_string()) {
    auto id = text::trim(*v->as_string(), text::Blanks::Unicode);
    if (!id.empty()) return std::string(id);
  }
  return text::utf8_lossy(dir.filename().string());
}

std::optional<RetaskCandidate> finished_planner(const std::vector<Json>& rows, const state::Registry& registry,
                                                const std::string& node_id, const std::string& parent,
                                                const std::string& project) {
  std::optional<RetaskCandidate> best;
  std::string best_key;
  for (const auto& row : registry.agents) {
    if (row.status != state::AgentStatus::Live) continue;
    const std::string substrate = row.substrate.value_or("");
    if (substrate != "thread" && substrate != "pane") continue;
    if (!row.inside_leg || row.inside_leg->state != state::InsideLegState::Done) continue;
    if (base_project_id(row.cwd) != project) continue;
    std::optional<std::string> node = row.node;
    if (!node || node->empty()) {
      node.reset();
      if (auto parsed = naming::parse_dispatch_agent_name(row.name)) node = parsed->node;
    }
    if (!node || node->empty() || *node == node_id) continue;
    bool sibling = false;
    for (const auto& r : rows) {
      const std::string* id = text_member(r, "id");
      const std::string* p = text_member(r, "parent");
      if (id && *id == *node && p && *p == parent && planned(r)) {
        sibling = true;
        break;
      }
    }
    if (!sibling) continue;
    const std::string& key = row.inside_leg->received_at;
    if (!best || key < best_key) {
      best = RetaskCandidate{row.name, substrate, row.harness_session_id};
      best_key = key;
    }
  }
  return best;
}

ReuseAnswer reuse_planner(const std::string& node_id, const NodeSpawnArgs& args, Json& record,
                          const ClaimHandle& claim, const std::optional<fs::path>& journal) {
  auto rows = graph_store::read_rows(settings::graph_path());
  if (!rows) {
    warn_cold(node_id, rows.error().message());
    return Declined{};
  }
  const Json* self = nullptr;
  for (const auto& r : *rows)
    if (const std::string* id = text_member(r, "id"); id && *id == node_id) {
      self = &r;
      break;
    }
  const std::string* parent = self ? text_member(*self, "parent") : nullptr;
  if (!parent || parent->empty()) return Declined{};

  auto home = paths::AgentsHome::from_env_opt();
  if (!home) {
    warn_cold(node_id, "agents home undeclared");
    return Declined{};
  }
  auto registry = state::load_registry(home->registry_json());
  if (!registry) {
    warn_cold(node_id, registry.error().message());
    return Declined{};
  }
  auto candidate = finished_planner(*rows, *registry, node_id, *parent, base_project_id(working_dir(args)));
  if (!candidate) return Declined{};

  if (claim && !claim->first.empty() && !claim->second.empty()) advance::safe_release(claim->first, claim->second);
  const std::string key = "dispatch:" + node_id;
  const std::string holder = "retask:" + std::to_string(::getpid());
  const std::optional<fs::path> project = args.cwd ? std::optional<fs::path>(*args.cwd) : std::nullopt;
  if (auto why = advance::node_dispatch_block_reason(node_id, project, std::nullopt, std::nullopt, journal))
    return SpawnOutcome(Refusal{"retask guard refused " + node_id + ": " + *why});
  claims::AcquireOpts opts;
  opts.ttl_ms = 180000;
  auto taken = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  if (std::holds_alternative<claims::HeldByOther>(taken.value))
    return SpawnOutcome(Refusal{"retask guard refused " + node_id + ": reservation held"});
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&taken.value)) return failure(e->message);

  auto planner_name = naming::dispatch_agent_name(std::nullopt, "bp", naming::Opt(node_id), std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt);
  if (!planner_name) return failure(planner_name.error().message());
  const std::string node_key = "node:" + node_id;
  const std::string node_holder = "spawn-handover:" + *planner_name;
  claims::AcquireOpts node_opts;
  node_opts.ttl_ms = 180000;
  node_opts.metadata = Json{{"worktree", args.cwd ? Json(*args.cwd) : Json(nullptr)}};
  auto node_taken = claims::acquire_with_session_witness(node_key, node_holder, node_opts, nullptr);
  if (!node_taken.acquired()) {
    advance::safe_release(key, holder);
    return SpawnOutcome(Refusal{"retask guard refused " + node_id + ": node held"});
  }

  const std::string program = scrape::jiv_bin();
  auto ran = advance::bounded_command_env(program, {"agents", "retask", candidate->name, "--node", node_id, "--json"},
                                          600, {});
  Json answer = nullptr;
  if (ran)
    if (auto parsed = json_text::parse(text::trim(ran->out))) answer = *parsed;
  const std::string* status = text_member(answer, "status");
  if (status && *status == "retasked") {
    const std::string* sid = text_member(answer, "current_session_id");
    if (!sid || sid->empty())
      return failure("retask of " + candidate->name + " onto " + node_id +
                     " reported success without session identity; inspect it before another launch");
    const Json* name = answer.contains("registry_name") ? &answer["registry_name"] : nullptr;
    record["short_id"] = *sid;
    record["agent_name"] = name ? *name : Json(nullptr);
    record["substrate"] = candidate->substrate;
    record["retask"] = "retasked";
    record["reused_worker"] = candidate->name;
    (void)finish_spawn(record, journal);
    return Reused{*sid};
  }
  advance::safe_release(key, holder);
  advance::safe_release(node_key, node_holder);
  std::string reason = "retask unanswered";
  if (const std::string* r = text_member(answer, "reason"))
    reason = *r;
  else if (status)
    reason = *status;
  const bool cleared = answer.is_object() && answer.contains("cleared") && answer["cleared"].is_boolean() &&
                       answer["cleared"].get<bool>();
  if (cleared) {
    const std::string* reg = text_member(answer, "registry_name");
    const std::string name = reg ? *reg : candidate->name;
    auto rm = advance::bounded_command_env(program, {"agents", "rm", name, "--force"}, 60, {});
    if (!rm || rm->code != 0)
      return failure("retask of " + name + " onto " + node_id + " refused after clear: " + reason +
                     "; reap failed; resume handle " + candidate->harness_session_id.value_or("unknown") +
                     "; run jiv agents rm " + name + " --force");
  } else if (!ran || answer.is_null()) {
    return failure("retask of " + candidate->name + " onto " + node_id +
                   " has no outcome receipt; inspect it before cold-spawning");
  }
  record["retask_fallthrough"] = candidate->name + ": " + reason;
  return Declined{};
}

}  // namespace jiv::backlog::advance_dispatch
