/*
 * Compares the sandbox a session's teamed registry row records with the one last observed from
 * inside the session. The reading resolves the caller's session id, loads the registry, picks the
 * one teamed row for that id and turns it into a JSON value with a drift flag. The page step works
 * from that value alone and chooses between a failure, a drift warning and a plain posture line.
 */
#include "checkin/readers/posture.h"

#include "claims/store/holder_identity.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"

namespace jiv::lead_checkin::posture {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string text_or_dash(const Json& value, const char* key) {
  auto it = value.is_object() ? value.find(key) : value.end();
  if (!value.is_object() || it == value.end() || !it->is_string()) return "-";
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> baseline_sandbox(const state::RegistryEntry& row) {
  if (row.resolved_sandbox) {
    const std::string& r = *row.resolved_sandbox;
    if (r == "workspaceWrite") return std::string("workspace-write");
    if (r == "readOnly") return std::string("read-only");
    if (r == "dangerFullAccess") return std::string("danger-full-access");
  }
  // Reached when nothing was resolved or its spelling is not one of the three, such as "ReadOnly";
  // the result may still be empty.
  return row.sandbox_posture;
}

Json posture_of(const state::RegistryEntry& row) {
  // Points into the row, so it is valid only while the row lives.
  const state::ObservedPosture* seen = row.inside_leg && row.inside_leg->posture ? &*row.inside_leg->posture : nullptr;
  auto baseline = baseline_sandbox(row);
  Json out = Json::object();
  out["mode"] = optional_text(row.requested_permission_mode);
  out["sandbox"] = optional_text(row.sandbox_posture);
  out["resolved_sandbox"] = optional_text(row.resolved_sandbox);
  out["baseline_sandbox"] = optional_text(baseline);
  out["observed"] = seen ? Json(seen->sandbox + ":" + seen->approval) : Json(nullptr);
  out["observed_sandbox"] = seen ? Json(seen->sandbox) : Json(nullptr);
  // Drift needs both sides: a missing baseline or observation gives false. A baseline of read-only
  // against an observed workspace-write gives true.
  out["drifted"] = baseline && seen && *baseline != seen->sandbox;
  return out;
}

ValueOrError reading() {
  auto identity = claims::resolve_identity();
  if (!identity.session_id) return std::string("no session id resolved from the ambient environment");
  auto reg = state::load_registry(paths::AgentsHome::from_env().registry_json());
  if (!reg) return "registry unreadable: " + reg.error().message();
  return reading_of(reg->agents, *identity.session_id);
}

ValueOrError reading_of(const std::vector<state::RegistryEntry>& rows, const std::string& session_id) {
  const state::RegistryEntry* teamed = nullptr;
  bool any = false;
  for (const auto& row : rows) {
    // A row without a session id never equals the wanted one, so it is skipped here.
    if (row.harness_session_id != session_id) continue;
    any = true;
    if (!row.role_level) continue;
    // Two teamed rows are refused rather than choosing by order; unteamed rows with the same id do
    // not count against the one.
    if (teamed != nullptr) return std::string("multiple teamed rows carry this session id");
    teamed = &row;
  }
  if (!any) return "no registry row for session " + session_id;
  if (teamed == nullptr) return std::string("this session's registry row holds no team");
  return posture_of(*teamed);
}

std::vector<std::string> lines(const std::vector<Reading>& readings) {
  const Reading* r = find_reading(readings, "posture");
  if (r == nullptr) return {};
  if (!r->ok) return {failure_line(*r)};
  const Json& v = r->value;
  auto drifted = v.is_object() ? v.find("drifted") : v.end();
  // A missing or non-boolean flag counts as no drift, and a value that is no object ends as a line
  // of dashes.
  if (v.is_object() && drifted != v.end() && drifted->is_boolean() && drifted->get<bool>())
    return {"POSTURE DRIFT: teamed sandbox " + text_or_dash(v, "baseline_sandbox") + ", observed " +
            text_or_dash(v, "observed_sandbox") +
            " - a lead's posture is fixed for its lead, and only the user can re-pin or restore it"};
  return {"posture: mode " + text_or_dash(v, "mode") + ", sandbox " + text_or_dash(v, "sandbox") + ", observed " +
          text_or_dash(v, "observed")};
}

}  // namespace jiv::lead_checkin::posture
