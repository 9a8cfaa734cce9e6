/*
 * Decides whether an operator hold, a ruling or a plan refusal stands against a green pull
 * request, and builds the data that describes a hung plan check. The sources are ranked: the
 * operator's no-merge comes first, then the ruling, and only when neither holds is the jiv program
 * run to check the plan. The ruling lookup and the degraded report are callbacks supplied by the
 * caller.
 */
#include "loopcheck/coverage/plan_fidelity.h"

#include <cstdio>

#include "loopcheck/reads/bounded_run.h"
#include "merge/authority/authority.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::loopcheck::coverage::plan_fidelity {

GreenConjunct green_conjunct_read(const GreenConjunctRequest& req, const RulingHoldOf& ruling_hold,
                                  const DegradedRead& degraded) {
  GreenConjunct out;
  std::optional<std::string> ruling;
  // Looked up before the no-merge test, so the callback runs for a node even when the operator's
  // hold decides the result.
  if (req.node && ruling_hold) ruling = ruling_hold(*req.node);
  if (req.no_merge) {
    std::string source = req.no_merge_source.value_or("unknown");
    // Agents share the operator's credentials, so the grant command would let an
    // unattended agent grant itself merge authority: only an attended run is shown it.
    if (req.attended) {
      std::string slug = finalize::owner_repo_from_git_remote(req.project_root).value_or("");
      out.hold = "the operator (per-run no-merge, source " + source +
                 "); attended grant: " + merge_grant::attended_grant_command(slug, req.pr, req.head);
    } else {
      out.hold = "the operator (per-run no-merge, source " + source +
                 "); only the operator can grant merge authority for this head";
    }
    return out;
  }
  if (ruling) {
    out.hold = "the ruling " + *ruling;
    return out;
  }
  if (!req.plan_path || req.plan_path->empty()) return out;
  // The exit status is not consulted: a child that exits 1 but prints a refusal still counts.
  auto r = bounded_run::bounded_read(req.jiv, {"do", "plan", "fidelity", *req.plan_path, "--json"}, req.project_root,
                                     "plan_fidelity", req.timeout);
  if (r) {
    auto answer = json_text::parse(r->out);
    if (!answer || !answer->is_object()) return out;
    auto refused = answer->find("refused");
    // Only a JSON `true` refuses; a missing key or a string such as "yes" leaves both fields
    // unset.
    if (refused == answer->end() || !refused->is_boolean() || !refused->get<bool>()) return out;
    auto reason = answer->find("reason");
    out.fidelity_refusal = reason != answer->end() && reason->is_string()
                               ? reason->get<std::string>()
                               : std::string("plan has unjoined deliverables with no covering carveout");
    return out;
  }
  // Other failures, such as a program that cannot be started, return without calling `degraded`.
  if (r.error().kind != bounded_run::GhReadError::Kind::timeout) return out;
  // Uses the measured time when the error carries one, else the limit itself; 300 ms prints as
  // 0.3.
  double secs = std::chrono::duration<double>(r.error().elapsed.value_or(req.timeout)).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", secs);
  std::string reason = "plan fidelity check timed out after " + std::string(elapsed) + "s running `" +
                       bounded_run::lossy_text(req.jiv) + " do plan fidelity " + *req.plan_path +
                       " --json` and was killed; degraded, not a pass - the jiv CLI itself is hanging, investigate "
                       "that command directly";
  if (degraded) degraded(reason);
  return out;
}

json_text::Json fidelity_degraded_data(const std::string& session_id, const std::optional<std::string>& plan_path,
                                       const std::string& reason) {
  json_text::Json d = json_text::Json::object();
  d["session_id"] = session_id;
  // An absent path is written as an explicit null, so the key is present either way.
  d["plan_path"] = plan_path ? json_text::Json(*plan_path) : json_text::Json(nullptr);
  d["reason"] = reason;
  return d;
}

}  // namespace jiv::loopcheck::coverage::plan_fidelity
