/*
 * Folds a list of readings into one flat JSON object. build_data looks readings up by name: one
 * that is missing or failed leaves its keys out, while an ok one that lacks a member usually still
 * gets the key, with a default. Small helpers copy either a whole value or chosen members of it,
 * and a few groups with rules of their own are written out by hand. The object keeps insertion
 * order, so the order of the calls is the order of the keys. A last pass adds the number of ok
 * readings and the names of the failed ones.
 */
#include "checkin/beat/data_doc.h"

#include <cstdint>
#include <initializer_list>

#include "checkin/records/members.h"
#include "checkin/beat/steps.h"
#include "intel/meters/correction_meter.h"

namespace jiv::lead_checkin {

namespace {

// One document key filled from a member of a reading's value.
struct Member {
  std::string_view member;
  std::string_view key;
  // Must not be null, since put_members dereferences it when the member is absent. It points at a
  // function-local static, which outlives the temporary lists built in build_data.
  const Json* fallback;
};

// The fallbacks are made on first use: a value built before main is paid by
// every start of the program, whichever verb it runs.
const Json* null_json() {
  static const Json v(nullptr);
  return &v;
}
const Json* false_json() {
  static const Json v(false);
  return &v;
}
const Json* empty_json() {
  // An explicit array, because a default-built Json is null and the key would then print as null
  // instead of [].
  static const Json v = Json::array();
  return &v;
}

// The reading of that name when the first of that name is ok.
const Reading* ok_reading(const std::vector<Reading>& readings, std::string_view name) {
  // The search gives the first match, so a failed board reading followed by an ok one yields null
  // here and the board keys stay out.
  const Reading* r = find_reading(readings, name);
  return r != nullptr && r->ok ? r : nullptr;
}

void put(Json& doc, std::string_view key, const Json& value) { doc[std::string(key)] = value; }

// The fallback stands in for an absent member, also when the value is no object at all: posture {}
// gives posture_drifted false and posture_observed null. A member that is present is copied
// whatever its type.
void put_members(Json& doc, const Json& value, std::initializer_list<Member> members) {
  for (const auto& m : members) {
    const Json* v = member_of(value, m.member);
    put(doc, m.key, v != nullptr ? *v : *m.fallback);
  }
}

// Whole-value groups: the key holds the reading's value unchanged.
void put_whole(Json& doc, const std::vector<Reading>& readings, std::string_view name, std::string_view key) {
  if (const Reading* r = ok_reading(readings, name)) put(doc, key, r->value);
}

void put_group(Json& doc, const std::vector<Reading>& readings, std::string_view name,
               std::initializer_list<Member> members) {
  if (const Reading* r = ok_reading(readings, name)) put_members(doc, r->value, members);
}

// Ids keep their type and rows without one are skipped: the rows {"id":"t1"}, {"name":"x"},
// {"id":7} give ["t1",7].
Json held_ids(const Json& value) {
  Json ids = Json::array();
  const Json* held = member_of(value, "held");
  // Without the array check, an object such as {"id":1} would have its member values walked as if
  // they were rows.
  if (held == nullptr || !held->is_array()) return ids;
  for (const auto& row : *held)
    if (const Json* id = member_of(row, "id")) ids.push_back(*id);
  return ids;
}

// Stricter than held_ids: a name that is not text is dropped too, so the names "lead" and 3 and a
// row without a name give ["lead"].
Json stale_names(const Json& value) {
  Json names = Json::array();
  const Json* stale = member_of(value, "stale");
  if (stale == nullptr || !stale->is_array()) return names;
  for (const auto& row : *stale)
    if (const Json* name = member_of(row, "name"); name != nullptr && name->is_string()) names.push_back(*name);
  return names;
}

}  // namespace

Json build_data(const std::vector<Reading>& readings, std::string_view scope) {
  Json doc = Json::object();
  doc["scope"] = std::string(scope);
  put_whole(doc, readings, "telemetry", "telemetry");
  put_group(doc, readings, "board",
            {{"open_prs", "open_prs", null_json()},
             {"free_claim_no_driver", "free_claim_no_driver", null_json()},
             {"blocked", "blocked", null_json()}});
  put_group(doc, readings, "blueprint",
            {{"running", "blueprint_running", null_json()},
             {"ceiling", "blueprint_ceiling", null_json()},
             {"plans_ready", "blueprint_plans_ready", null_json()},
             {"slots", "blueprint_slots", null_json()},
             {"starts", "blueprint_starts", null_json()},
             {"target_ready", "blueprint_target_ready", null_json()},
             {"skips", "blueprint_skips", null_json()}});
  // A reading can be ok and still carry an "unreadable" member. Both keys then stay out, even if
  // the value also has "open".
  if (const Reading* r = ok_reading(readings, "escalations"); r != nullptr && member_of(r->value, "unreadable") == nullptr)
    put_members(doc, r->value, {{"open", "escalations_open", null_json()}, {"overdue", "escalations_overdue", null_json()}});
  put_whole(doc, readings, "blocked_child", "blocked_children");
  put_group(doc, readings, "org", {{"owned_active", "owned_active", null_json()}});
  put_group(doc, readings, "workers",
            {{"live_workers", "live_workers", null_json()},
             {"oldest_worker_seen", "oldest_worker_seen", null_json()},
             {"live_subagents", "live_subagents", null_json()}});
  put_group(doc, readings, "capacity",
            {{"footprint", "capacity_footprint", null_json()},
             {"gate", "capacity_gate", null_json()},
             {"gate_axis", "capacity_gate_axis", null_json()},
             {"gate_cpu", "capacity_gate_cpu", null_json()},
             {"disagree", "capacity_disagree", null_json()},
             {"unparsed_lines", "unparsed_lines", null_json()},
             {"lanes", "capacity_lanes", null_json()}});
  put_group(doc, readings, "refusal_rate",
            {{"rate", "refusal_rate", null_json()}, {"load_discounted", "load_discounted", false_json()}});
  put_group(doc, readings, "pushback",
            {{"asks", "pushback_asks", null_json()},
             {"routes", "pushback_routes", null_json()},
             {"answered_self", "pushback_answered_self", null_json()},
             {"escalated", "pushback_escalated", null_json()},
             {"overturned", "pushback_overturned", null_json()},
             {"score", "pushback_score", null_json()}});
  if (const Reading* r = ok_reading(readings, "subagents")) {
    put_members(doc, r->value, {{"held_idle", "idle_subagents", null_json()}});
    // Written even when no id is found, so it appears whenever idle_subagents does. That count is
    // copied from held_idle, not taken from this list, so the two can differ.
    doc["idle_subagent_ids"] = held_ids(r->value);
  }
  put_group(doc, readings, "wake_meter",
            {{"machine", "wake_machine", null_json()},
             {"user", "wake_user", null_json()},
             {"ratio", "wake_ratio", null_json()},
             {"over", "wake_over", null_json()},
             {"tokens_since", "subagent_tokens_since", null_json()},
             {"tokens_session", "subagent_tokens_session", null_json()}});
  if (const Reading* r = ok_reading(readings, "correction_meter")) correction_meter::add_data(r->value, doc);
  put_whole(doc, readings, "drain", "undelivered");
  put_group(doc, readings, "held", {{"open", "held_open", null_json()}});
  // Takes the full list rather than one value, because it picks its reading itself.
  watch_projection::add_data(readings, doc);
  put_whole(doc, readings, "main_ci", "main_ci");
  put_group(doc, readings, "control_plane", {{"attention", "control_plane_attention", empty_json()}});
  put_whole(doc, readings, "peer_blocked", "peer_blocked_rows");
  if (const Reading* r = ok_reading(readings, "prompt_parked")) {
    doc["prompt_parked"] = r->value;
    put_members(doc, r->value, {{"rows", "prompt_parked_rows", empty_json()}});
  }
  put_whole(doc, readings, "self_hold", "self_hold");
  put_group(doc, readings, "posture",
            {{"drifted", "posture_drifted", false_json()}, {"observed", "posture_observed", null_json()}});
  if (const Reading* r = ok_reading(readings, "skill_drift")) {
    Json names = stale_names(r->value);
    // Left out when no name remains, unlike the keys that fall back to [].
    if (!names.empty()) doc["skill_drift_stale"] = std::move(names);
  }
  std::uint64_t ok = 0;
  Json failed = Json::array();
  // This counts readings, not groups: one that no key above uses still raises coverage, and two
  // failed board readings put "board" in the list twice.
  for (const auto& r : readings) {
    if (r.ok)
      ++ok;
    else
      failed.push_back(std::string(r.name));
  }
  doc["coverage"] = ok;
  doc["readers_failed"] = std::move(failed);
  return doc;
}

}  // namespace jiv::lead_checkin
