/*
 * Answers one JSON question per run about spawning, resuming or accounting for agents.
 * run_spawn_axes reads the payload, finds the first table key it carries, passes that key's value
 * to the handler and prints the object that comes back. Handlers report a refusal inside their
 * answer, usually as a "refused" member, so it does not show in the exit code. The small axis
 * readers at the top let the handlers defined here treat missing and wrongly typed members alike.
 * Payloads without a known key go to the general `decide`.
 */
#include "spawn/dispatch/spawn_axes_door.h"

#include <optional>
#include <variant>

#include "base/text/text.h"
#include "cli/door/door.h"
#include "drivers/agy/agy_launch.h"
#include "drivers/agy/agy_mint.h"
#include "drivers/pi/pi.h"
#include "graph/nodes/node_seed.h"
#include "home/paths/paths.h"
#include "loops/reentry/reentry.h"
#include "loops/reentry/reentry_plan.h"
#include "mail/dispatch_credit/dispatch_credit.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/self/spawn_stamp.h"
#include "registry/state/accounting.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "resume/pin/resume_pin.h"
#include "spawn/dispatch/axes_decide.h"

namespace jiv::spawn_axes {

using json_text::Json;

namespace {

// Every axis answers its object: a refusal is an answer too.
using Handler = Json (*)(const Json& value);

// The node seed's decision on the default graph.
Json seed_decide(const Json& v) { return node_seed::decide(v); }

// Members of an axis object count only with the stated JSON type.
const Json* axis_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
std::optional<std::string> axis_opt_text(const Json& v, const char* key) {
  const Json* m = axis_member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
// Merges "absent", "not text" and "empty" into one empty string; use axis_opt_text where the
// difference matters.
std::string axis_text(const Json& v, const char* key) { return axis_opt_text(v, key).value_or(""); }
// Only a JSON true counts. The number 1 or the string "true" reads as false.
bool axis_flag(const Json& v, const char* key) {
  const Json* m = axis_member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}
// The view borrows from `s`, so the optional must outlive every use of the result. That is why
// callers keep the text in named locals instead of passing axis_opt_text directly.
std::optional<std::string_view> axis_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

Json keeper_axis(const Json& v) {
  auto mode = axis_opt_text(v, "permission_mode");
  // A lane that is missing or not text becomes "pane", while a missing harness is passed on as an
  // empty string.
  auto posture = agy_launch::keeper_posture(axis_text(v, "harness"), axis_opt_text(v, "lane").value_or("pane"),
                                            axis_view(mode), axis_flag(v, "yolo"));
  if (!posture) return Json{{"refused", posture.error().text}};
  return Json{{"tokens", posture->tokens},
              {"effective", posture->effective},
              {"source", posture->source},
              {"note", posture->note}};
}

Json mint_argv_axis(const Json& v) {
  auto model = axis_opt_text(v, "model"), effort = axis_opt_text(v, "effort"),
       mode = axis_opt_text(v, "permission_mode");
  auto argv = agy_launch::agy_mint_argv(axis_view(model), axis_view(effort), axis_view(mode), axis_flag(v, "yolo"));
  if (!argv) return Json{{"refused", argv.error().text}};
  return Json{{"argv", *argv}};
}

// Keeps the answer's shape the same for all lookup states, with all four members present even when
// files, directory or reason is empty.
Json pi_lookup_answer(const char* state, Json files, const std::string& directory, const std::string& reason) {
  return Json{{"state", state}, {"files", std::move(files)}, {"directory", directory}, {"reason", reason}};
}

// Reports one of four states: "one", "duplicate", "none", or "unknown" when the lookup could not
// be carried out. "none" therefore means that the search ran and found nothing.
Json pi_sessions_axis(const Json& v) {
  const std::string cwd = axis_text(v, "cwd"), session_id = axis_text(v, "session_id");
  if (cwd.empty()) return pi_lookup_answer("unknown", Json::array(), "", "cwd is required");
  auto store = pi::pi_store(cwd);
  if (!store) return pi_lookup_answer("unknown", Json::array(), "", store.error());
  // A flat store keeps its sessions directly in its directory; otherwise they sit in a
  // subdirectory named after the encoded cwd. The path is computed for the answer only, as the
  // lookup takes the store itself.
  const std::filesystem::path directory = store->flat ? store->dir : store->dir / pi::encode_cwd(cwd);
  auto found = pi::lookup_sessions_in(*store, cwd, session_id);
  Json files = Json::array();
  if (auto* one = std::get_if<pi::One>(&found)) {
    files.push_back(one->path.string());
    return pi_lookup_answer("one", std::move(files), directory.string(), "");
  }
  // Lists all the matching paths and picks none, leaving the choice to the caller.
  if (auto* dup = std::get_if<pi::Duplicate>(&found)) {
    for (const auto& p : dup->paths) files.push_back(p.string());
    return pi_lookup_answer("duplicate", std::move(files), directory.string(), "");
  }
  if (auto* bad = std::get_if<pi::Unreadable>(&found))
    return pi_lookup_answer("unknown", std::move(files), directory.string(), bad->reason);
  return pi_lookup_answer("none", std::move(files), directory.string(), "");
}

// Has no refusal branch: missing members reach the router as empty strings, and its result is
// always returned as tokens, source and note.
Json pi_route_axis(const Json& v) {
  auto route =
      pi::pi_route(axis_text(v, "model"), axis_text(v, "effort"), axis_text(v, "tools"), axis_text(v, "deny_tools"));
  return Json{{"tokens", route.tokens}, {"route_source", route.route_source}, {"note", route.note}};
}

// Ties a payload key to the function that receives that key's value, not the whole payload.
struct AxisKey {
  const char* key;
  Handler handler;
};

// Dispatch order: the first key the payload carries wins.
constexpr AxisKey kAxisKeys[] = {
    {"dispatch_credit", dispatch_credit::covering_role},
    {"launch_credit_mail", dispatch_credit::launch_credit_mail},
    {"node_seed", seed_decide},
    {"spawn_node", node_seed::resolve_node},
    {"keeper_posture", keeper_axis},
    {"agy_mint", mint_argv_axis},
    {"agy_mint_run", agy_mint::run},
    {"resume_pin", resume_pin::decide},
    {"reentry_mechanism", reentry_mechanism_decide},
    {"wake_name", wake_name_decide},
    {"reap_receipt", receipt::decide_reap_receipt},
    {"removal_accounting", removal_accounting_decide},
    {"pi_session_lookup", pi_sessions_axis},
    {"pi_route", pi_route_axis},
};

}  // namespace

// Compares the rows the caller saw before with the registry as it is now, and has the vanished
// ones accounted for as Lost. The answer holds the resulting count.
Json removal_accounting_decide(const Json& value) {
  auto path = value.is_object() ? value.find("registry") : value.end();
  // The object test must stay first: for any other JSON type `path` is just an end iterator and
  // must not be dereferenced.
  if (!value.is_object() || path == value.end() || !path->is_string() || path->get<std::string>().empty())
    return Json{{"refused", "registry path is required"}};
  const std::filesystem::path registry = path->get<std::string>();
  std::vector<state::RegistryEntry> before;
  // Entries that do not decode are skipped, and a `before` that is missing or not an array leaves
  // the list empty.
  if (auto b = value.find("before"); b != value.end() && b->is_array())
    for (const auto& e : *b)
      if (auto row = state::decode_entry(e)) before.push_back(std::move(*row));
  // Stays 0 when the registry cannot be read or decoded, so that case gives the same answer as
  // "nothing was removed".
  size_t removed = 0;
  if (auto doc = registry_store::read(registry))
    if (auto decoded = state::decode_registry_value(registry, std::move(*doc)))
      removed = state::account_for_removed_rows(registry, before, decoded->registry.agents, receipt::RemovalKind::Lost);
  return Json{{"removed", removed}};
}

Json reentry_mechanism_decide(const Json& value) {
  const std::string name = axis_text(value, "name");
  // Plans a Resume transition for the name against the registry of the agents home taken from the
  // environment. Only the plan's mechanism is passed on.
  auto plan = reentry::resolve_reentry(paths::AgentsHome::from_env().registry_json(), name, reentry::Transition::Resume,
                                       std::nullopt, std::nullopt);
  if (!plan) return Json{{"refused", plan.error()}};
  return Json{{"mechanism", plan->mechanism}};
}

Json wake_name_decide(const Json& value) {
  const std::string session_id = axis_text(value, "session_id");
  // An id made up only of blanks, Unicode ones included, is refused. The trim is just for this
  // test; the id is used below exactly as given.
  if (text::trim(session_id, text::Blanks::Unicode).empty()) return Json{{"refused", "session_id is required"}};
  const std::filesystem::path registry = paths::AgentsHome::from_env().registry_json();
  // An unreadable registry only means no row can name the session; the other sources still can.
  state::Registry rows;
  // Both steps must succeed before `rows` is replaced; otherwise it stays an empty registry and
  // the name is still worked out.
  if (auto doc = registry_store::read(registry))
    if (auto decoded = state::decode_registry_value(registry, std::move(*doc))) rows = std::move(decoded->registry);
  return Json{{"name", reentry::wake_spawn_name(rows, registry, session_id)}};
}

int run_spawn_axes(std::span<const std::string> args) {
  auto payload = door::read_json_payload("spawn-axes", args);
  // Exit code 2 is kept for a payload that could not be read. Once there is one, the result is 0
  // even for a refusal, so callers must inspect the printed answer.
  if (!payload) return 2;
  if (payload->is_object())
    for (const auto& axis_key : kAxisKeys) {
      // Only the key's presence is tested, so a null value still selects its handler. A payload
      // with both "keeper_posture" and "pi_route" gets just the keeper answer, as that key stands
      // earlier in the table.
      auto it = payload->find(axis_key.key);
      if (it == payload->end()) continue;
      door::print_answer(axis_key.handler(*it));
      return 0;
    }
  // Reached by objects without a known key and by payloads that are not objects at all.
  door::print_answer(decide(*payload));
  return 0;
}

}  // namespace jiv::spawn_axes
