/*
 * Builds two JSON lists for the health report from the collision module's findings.
 * plan_collisions starts a search from each usable pending plan, then folds mirrored and repeated
 * findings into one record per pair. acknowledged_resolved maps the acknowledged overlaps to the
 * report's member names. Neither changes the entries it reads.
 */
#include "backlog/triage_health/collisions.h"

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backlog/collision/plan_collisions.h"

namespace jiv::backlog::triage_health {

using Json = json_text::Json;

namespace {

const char* severity_text(collision::CollisionSeverity s) {
  switch (s) {
    case collision::CollisionSeverity::high: return "high";
    case collision::CollisionSeverity::medium: return "medium";
    case collision::CollisionSeverity::low: break;
  }
  return "low";
}

const char* action_text(collision::CollisionAction a) {
  switch (a) {
    case collision::CollisionAction::absorb: return "absorb";
    case collision::CollisionAction::supersede: return "supersede";
    case collision::CollisionAction::coordinate: break;
  }
  return "coordinate";
}

// The pointer aims into `e` and is valid as long as that entry is left unchanged; null stands for
// a missing member or one that is not text.
const std::string* plan_text(const Json& e, const char* key) {
  if (!e.is_object()) return nullptr;
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Json plan_collisions(const triage::Entries& pending, const triage::Entries& scoped,
                     const std::optional<std::filesystem::path>& base) {
  // The grading bounds the report always uses, whatever the advance settings say.
  const collision::CollisionThresholds thresholds{3.0, 0.5, 2.0, 0.25};
  Json out = Json::array();
  // Shared by the searches of all pending entries, because A's search can find B and B's search A
  // again.
  std::set<std::pair<std::string, std::string>> seen;
  for (const Json& e : pending) {
    const std::string* plan = plan_text(e, "plan_path");
    if (!plan || plan->empty()) continue;
    // Without a base a relative plan path is handed on as it stands.
    const std::filesystem::path resolved = collision::resolve_plan_path(*plan, base.value_or(std::filesystem::path()));
    const std::string* id = plan_text(e, "id");
    // The id is needed both for the search and for the pair key, so an entry without one starts no
    // search.
    if (!id) continue;
    for (const collision::Collision& c : collision::find_collisions(resolved, scoped, *id, thresholds)) {
      // The smaller id goes first, so B finding A and A finding B give the same key, and `between`
      // reads A, B either way.
      std::pair<std::string, std::string> pair = *id < c.node_id ? std::pair{*id, c.node_id} : std::pair{c.node_id, *id};
      if (!seen.insert(pair).second) continue;
      // A low overlap still marks its pair, so a later graver sighting of it is not listed either.
      if (c.severity == collision::CollisionSeverity::low) continue;
      Json record = Json::object();
      record["between"] = Json::array({pair.first, pair.second});
      record["shared_files"] = c.shared_files;
      record["severity"] = severity_text(c.severity);
      record["recommended_action"] = action_text(c.recommended_action);
      out.push_back(std::move(record));
    }
  }
  return out;
}

// The partner's id, title and state become the `resolved_via` members.
Json acknowledged_resolved(const triage::Entries& scoped) {
  Json out = Json::array();
  for (const auto& r : collision::find_acknowledged_collisions(scoped)) {
    Json record = Json::object();
    record["node_id"] = r.node_id;
    record["node_title"] = r.title;
    record["resolved_via"] = r.partner_id;
    record["resolved_via_title"] = r.partner_title;
    record["resolved_via_status"] = r.partner_state;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace jiv::backlog::triage_health
