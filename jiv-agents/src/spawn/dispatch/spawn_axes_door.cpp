#include "spawn/dispatch/spawn_axes_door.h"

#include <cstdio>
#include <optional>

#include "cli/door/door.h"
#include "graph/store/node_seed.h"
#include "registry/self/spawn_stamp.h"
#include "registry/state/accounting.h"
#include "registry/state/decode.h"
#include "registry/state/receipt.h"
#include "registry/state/registry_entry.h"
#include "registry/state/registry_store.h"
#include "spawn/dispatch/axes_decide.h"

namespace jiv::spawn_axes {

using json_text::Json;

namespace {

using Handler = std::optional<Json> (*)(const Json& value);

std::optional<Json> removal(const Json& v) { return removal_accounting_decide(v); }
std::optional<Json> covering(const Json& v) { return dispatch_credit::covering_role(v); }
std::optional<Json> seed_decide(const Json& v) { return node_seed::decide(v); }
std::optional<Json> seed_node(const Json& v) { return node_seed::resolve_node(v); }
std::optional<Json> reap_receipt(const Json& v) { return receipt::decide_reap_receipt(v); }
// Questions whose owning subsystems are not part of this build answer nothing, and
// the door says so on stderr rather than inventing an answer.
std::optional<Json> not_built(const Json&) { return std::nullopt; }

struct AxisKey {
  const char* key;
  Handler handler;
};

// Dispatch order: the first key the payload carries wins.
constexpr AxisKey kAxisKeys[] = {
    {"dispatch_credit", covering},    {"launch_credit_mail", not_built}, {"node_seed", seed_decide},
    {"spawn_node", seed_node},        {"keeper_posture", not_built},     {"agy_mint", not_built},
    {"agy_mint_run", not_built},      {"resume_pin", not_built},         {"reentry_mechanism", not_built},
    {"wake_name", not_built},         {"reap_receipt", reap_receipt},    {"removal_accounting", removal},
    {"pi_session_lookup", not_built}, {"pi_route", not_built},
};

}  // namespace

Json removal_accounting_decide(const Json& value) {
  auto path = value.is_object() ? value.find("registry") : value.end();
  if (!value.is_object() || path == value.end() || !path->is_string() || path->get<std::string>().empty())
    return Json{{"refused", "registry path is required"}};
  const std::filesystem::path registry = path->get<std::string>();
  std::vector<state::RegistryEntry> before;
  if (auto b = value.find("before"); b != value.end() && b->is_array())
    for (const auto& e : *b)
      if (auto row = state::decode_entry(e)) before.push_back(std::move(*row));
  size_t removed = 0;
  if (auto doc = registry_store::read(registry))
    if (auto decoded = state::decode_registry_value(registry, std::move(*doc)))
      removed = state::account_for_removed_rows(registry, before, decoded->registry.agents, receipt::RemovalKind::Lost);
  return Json{{"removed", removed}};
}

int run_spawn_axes(std::span<const std::string> args) {
  auto payload = door::read_json_payload("spawn-axes", args);
  if (!payload) return 2;
  if (payload->is_object())
    for (const auto& axis_key : kAxisKeys) {
      auto it = payload->find(axis_key.key);
      if (it == payload->end()) continue;
      auto answer = axis_key.handler(*it);
      if (!answer) {
        std::fprintf(stderr, "spawn-axes: %s is not available in this build\n", axis_key.key);
        return 2;
      }
      door::print_answer(*answer);
      return 0;
    }
  door::print_answer(decide(*payload));
  return 0;
}

}  // namespace jiv::spawn_axes
