/*
 * Records which session a new agent came from, and later reads that record back to find a
 * session's children. On the way in, the environment gives a parent edge and a word for the state
 * of the identity variables; both go into a Lineage, which birth_event writes out as JSON. On the
 * way back, a parent's harness_session_id is matched against the spawned_by_session of the rows.
 * Both directions trim white space and treat a blank value as absent.
 */
#include "registry/state/spawn_edge.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"
#include "registry/identity/session_ambient.h"

namespace jiv::spawn_lineage {

EnvLookup process_env() {
  return [](const char* name) { return env::var(name); };
}

std::string ambient_lineage_reason(std::string_view disposition, const EnvLookup& env) {
  // Collects the names of the markers that are set, not their values, in the order of
  // kSessionMarkers.
  std::string markers;
  for (const auto& row : spawn_context::kSessionMarkers) {
    const char* m = row.variable;
    auto v = env(m);
    // A value that is not text counts as unset, and a blank one names no session.
    if (!v || !text::valid_utf8(*v) || identity::trim_white_space(*v).empty()) continue;
    if (!markers.empty()) markers += ',';
    markers += m;
  }
  if (markers.empty()) markers = "no markers";
  return "identity disposition=" + std::string(disposition) + ", markers=" + markers;
}

state::Lineage lineage_from_edge(const ParentEdge& edge, std::string_view disposition, const EnvLookup& env) {
  state::Lineage l;
  l.spawned_by_session = edge.session;
  l.spawned_by_harness = edge.harness;
  l.spawned_by_cwd = edge.cwd;
  if (!edge.session) l.lineage_reason = ambient_lineage_reason(disposition, env);
  return l;
}

state::Lineage ambient_lineage() {
  auto edge = claims::ambient_parent_edge();
  EnvLookup env = process_env();
  // Text that is not valid UTF-8 is passed on as unset, the same rule ambient_lineage_reason uses,
  // so the word and the marker list agree.
  auto canon = claims::canonical_identity_from([&env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    return v;
  });
  using K = claims::CanonicalIdentity::Kind;
  // The last arm takes whatever kind is not named above it, so a new kind would read as "complete"
  // until it gets its own arm.
  std::string_view word = canon.kind == K::Unset         ? "absent"
                          : canon.kind == K::Incomplete  ? "invalid"
                          : canon.kind == K::HarnessOnly ? "name_only"
                                                         : "complete";
  return lineage_from_edge({edge.session_id, edge.harness, edge.cwd}, word, env);
}

}  // namespace jiv::spawn_lineage

namespace jiv::spawn_edge {
namespace {

Json trimmed_or_null(const std::optional<std::string>& v) {
  if (!v) return Json(nullptr);
  std::string_view t = identity::trim_white_space(*v);
  if (t.empty()) return Json(nullptr);
  return Json(std::string(t));
}

std::optional<std::string> trimmed_lower(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = identity::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return identity::ascii_lower(t);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A "dead" reading counts only while it is fresh: up to two minutes old, not from the future.
constexpr uint64_t kFreshDeadSecs = 120;

}  // namespace

Json birth_event(std::string_view name, const state::Lineage& lineage, Json extra) {
  Json o = Json::object();
  o["name"] = std::string(name);
  o["spawned_by_session"] = trimmed_or_null(lineage.spawned_by_session);
  o["spawned_by_harness"] = trimmed_or_null(lineage.spawned_by_harness);
  o["spawned_by_cwd"] = trimmed_or_null(lineage.spawned_by_cwd);
  o["lineage_reason"] = trimmed_or_null(lineage.lineage_reason);
  // Checked after trimming, so a blank session counts as missing, and before extra is merged, so a
  // lineage_reason in extra still replaces this one.
  if (o["spawned_by_session"].is_null() && o["lineage_reason"].is_null())
    o["lineage_reason"] = "birth built with no lineage";
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = std::move(it.value());
  return o;
}

const state::RegistryEntry* live_child_of(const state::RegistryEntry& parent,
                                          const std::vector<state::RegistryEntry>& rows, uint64_t now_secs) {
  auto key = trimmed_lower(parent.harness_session_id);
  if (!key) return nullptr;
  for (const auto& row : rows) {
    if (row.name == parent.name) continue;
    auto by = trimmed_lower(row.spawned_by_session);
    // Both sides are trimmed and lowered, so " AB1 " matches "ab1".
    if (!by || *by != *key) continue;
    // Without a role level only the dispatch-named workers count as a session's children.
    if (!parent.role_level && !starts_with(row.name, "jn-t-") && !starts_with(row.name, "j-")) continue;
    using S = state::AgentStatus;
    if (row.status == S::Orphaned || row.status == S::Failed || row.status == S::Exited ||
        row.status == S::PermanentDead)
      continue;
    // A "dead" reading with no time, or one that does not parse, does not rule the row out.
    // Measured at 1000, it excludes the row up to 1120; from 1121 the row counts as live again.
    // Testing now_secs >= *at first keeps the subtraction from going below zero.
    if (row.liveness && *row.liveness == "dead" && row.liveness_measured_at) {
      auto at = time_text::rfc3339_like_to_secs(*row.liveness_measured_at);
      if (at && now_secs >= *at && now_secs - *at <= kFreshDeadSecs) continue;
    }
    // Points into the caller's vector, so it is valid only while rows is alive and not
    // reallocated.
    return &row;
  }
  return nullptr;
}

const state::RegistryEntry* live_child_of(const state::RegistryEntry& parent,
                                          const std::vector<state::RegistryEntry>& rows) {
  return live_child_of(parent, rows, time_text::now_epoch_secs());
}

}  // namespace jiv::spawn_edge
