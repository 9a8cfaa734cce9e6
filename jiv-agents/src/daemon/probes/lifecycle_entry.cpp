#include "daemon/probes/lifecycle_entry.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "client/verbs/client_verbs.h"
#include "journal/event_store/validate.h"
#include "registry/identity/identity.h"
#include "registry/identity/resolve_tier.h"
#include "registry/rm_tombstone/rm_tombstone.h"
#include "resume/lifecycle/lifecycle_child.h"

namespace jiv::daemon::lifecycle {

namespace {

using Json = json_text::Json;

std::string text_or(const Json& row, const char* key, const char* fallback) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : fallback;
}

std::string describe(const Json& row) {
  std::string harness = text_or(row, "harness", "");
  if (harness.empty()) harness = text_or(row, "provider", "?");
  return fmt::format("{} (session_id={}, short={}, {})", text_or(row, "name", "?"),
                     text_or(row, "harness_session_id", "-"), text_or(row, "short_id", "-"), harness);
}

std::string ambiguous(std::string_view token, const std::vector<Json>& rows) {
  std::string list;
  for (const auto& r : rows) {
    if (!list.empty()) list += ", ";
    list += describe(r);
  }
  return fmt::format("token {} is ambiguous across {} agents: {}. Disambiguate with the name or full session id.",
                     event_store::validate::py_repr_str(token), rows.size(), list);
}

std::string not_found(std::string_view token) {
  if (token.empty()) return fmt::format("empty agent token; {}", kAcceptedForms);
  return fmt::format("no agent matching {}; {}", event_store::validate::py_repr_str(token), kAcceptedForms);
}

// Heals a session-shaped token from the harness stores: the healed row, nothing, or the heal's refusal.
Result<std::optional<Json>, std::string> heal(std::string_view token, const std::filesystem::path& registry,
                                              bool cross_project) {
  auto healed = lifecycle_child::heal_token(token, registry, cross_project);
  if (!healed) return Err(healed.error().message());
  return std::move(*healed);
}

Result<Json, std::string> resolve_row(std::string_view identity, const std::filesystem::path& registry,
                                      const std::vector<Json>& rows, bool cross_project, bool* not_found_out) {
  std::string token(identity::trim_white_space(identity));
  auto found = client_verbs::find_agent_entry(rows, token);
  bool shaped = resolve_tier::is_session_shaped(token);
  if (std::holds_alternative<client_verbs::Ambiguous>(found))
    return Err(ambiguous(token, std::get<client_verbs::Ambiguous>(found).rows));
  if (std::holds_alternative<client_verbs::NotFound>(found)) {
    if (shaped) {
      JIV_ASSIGN_OR_RETURN(auto healed, heal(token, registry, cross_project));
      if (healed) return std::move(*healed);
    }
    *not_found_out = true;
    return Err(not_found(token));
  }
  Json row = std::get<Json>(found);
  if (resolve_tier::entry_session_tier(row, token) == std::optional<unsigned>(0u) || !shaped) return row;
  JIV_ASSIGN_OR_RETURN(auto healed, heal(token, registry, cross_project));
  if (!healed)
    return Err(fmt::format(
        "cannot safely resolve token {} because the harness stores could not be checked. Use the full session id.",
        event_store::validate::py_repr_str(token)));
  return std::move(*healed);
}

state::RegistryEntry from_tombstone(const rm_tombstone::RemovedTombstone& t) {
  state::RegistryEntry row;
  row.name = t.name.empty() ? identity::canonical_handle(t.session_id) : t.name;
  row.short_id = t.short_id;
  row.harness = t.harness;
  row.harness_session_id = t.session_id;
  row.cwd = t.cwd;
  if (!t.host_mode.empty()) row.host_mode = t.host_mode;
  row.status = state::AgentStatus::Orphaned;
  row.origin = "adopted";
  row.created_at = time_text::now_rfc3339_like();
  return row;
}

}  // namespace

Result<state::RegistryEntry, std::string> entry_for_lifecycle(std::string_view identity,
                                                              const std::filesystem::path& registry,
                                                              const state::Registry& doc, bool cross_project,
                                                              bool tombstones) {
  std::vector<Json> rows;
  rows.reserve(doc.agents.size());
  for (const auto& r : doc.agents) rows.push_back(state::encode_entry(r));
  bool missing = false;
  auto resolved = resolve_row(identity, registry, rows, cross_project, &missing);
  if (!resolved) {
    // A tombstone answers only for what no registry row holds any more.
    if (missing && tombstones) {
      if (auto t = rm_tombstone::lookup_removed_beside(registry, identity)) return from_tombstone(*t);
    }
    return Err(resolved.error());
  }
  if (!resolved->is_object()) return Err(std::string("resolved identity row is unreadable: not an object"));
  auto row = state::decode_entry(*resolved);
  if (!row) return Err("resolved identity row is unreadable: " + row.error().message());
  row->backfill_harness_aliases();
  if (auto legacy = row->backfill_short_id())
    return Err(fmt::format("resolved identity row {} has conflicting transport ids (legacy={})",
                           json_text::quote(row->name, false), json_text::quote(*legacy, false)));
  return std::move(*row);
}

}  // namespace jiv::daemon::lifecycle
