/*
 * Turns parts of a pull request's status, held as loosely typed JSON, into requests for further
 * facts, and turns the answers back into values a caller can use. Fields are looked up through
 * small helpers, so a missing one becomes null, false, empty text or an empty list. Check entries
 * are compared by a single upper-cased word, shared by the branch history and incident decisions.
 * No state is kept between calls.
 */
#include "pr_status/core/status_requests.h"

#include <nlohmann/json.hpp>

#include "pr_status/compose/payload_read.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status::requests {

using json_text::Json;

namespace {

using compose::read::member;

// Copies the value whatever its type, so a caller that needs a list or text has to check for it
// separately.
Json copy_or(const Json& obj, const char* key, Json fallback) {
  const Json* v = member(obj, key);
  return v ? *v : std::move(fallback);
}

std::string text_or_empty(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string state_word(const Json& entry) {
  // An empty conclusion falls through to the state: {"conclusion":"","state":"cancelled"} gives
  // "CANCELLED".
  std::string w = text_or_empty(entry, "conclusion");
  if (w.empty()) w = text_or_empty(entry, "state");
  return compose::read::upper(std::move(w));
}

Json merge_blocker_request(const std::string& cwd, std::uint64_t pr, const Json& view) {
  Json r = Json::object();
  r["op"] = "status-merge-blocker";
  r["cwd"] = cwd;
  r["pr"] = pr;
  r["mergeStateStatus"] = copy_or(view, "mergeStateStatus", nullptr);
  r["baseRefName"] = copy_or(view, "baseRefName", nullptr);
  r["mergeable"] = copy_or(view, "mergeable", nullptr);
  const Json* rollup = member(view, "statusCheckRollup");
  // A rollup that is not an array is replaced by [], so the request carries a list either way.
  r["rollup"] = rollup && rollup->is_array() ? *rollup : Json::array();
  return r;
}

Json merge_blocker_fact(const std::string& answer) {
  std::string error;
  // Only a parse failure is replaced; "[1]" comes back as it is, so the shape of the fact is still
  // unchecked.
  if (auto doc = json_text::parse(answer, &error)) return *doc;
  Json f = Json::object();
  f["blockers"] = Json::array({"github_merge_state_unknown"});
  f["source"] = error;
  return f;
}

bool wants_branch_history(const std::string& verdict, bool terminal, const Json& latest) {
  if (verdict != "red" || terminal || !latest.is_array()) return false;
  for (const auto& c : latest) {
    const std::string w = state_word(c);
    if (w == "CANCELLED" || w == "TIMED_OUT") return true;
  }
  return false;
}

Json branch_history_request(const std::string& cwd, const Json& view, const Json& checks, const Json& prior) {
  Json r = Json::object();
  r["op"] = "status-branch-history";
  r["cwd"] = cwd;
  r["branch"] = text_or_empty(view, "headRefName");
  r["rollup"] = checks;
  r["workflow_runs"] = copy_or(view, "workflowRuns", Json::array());
  r["prior"] = copy_or(prior, "branch_history", nullptr);
  return r;
}

Json accepted_branch_history(const std::string& answer) {
  auto doc = json_text::parse(answer);
  // A `line` that is missing, empty or not text rejects the answer just as a parse failure does.
  if (!doc || text_or_empty(*doc, "line").empty()) return nullptr;
  return *doc;
}

std::optional<Json> carried_rerun(const Json& prior, const std::string& head, const Json& counts) {
  if (text_or_empty(prior, "verdict") != "green") return std::nullopt;
  const Json* prior_head = member(prior, "head");
  // A recovery belongs to one commit, so a changed or unreadable head ends the carry-over.
  if (!prior_head || !prior_head->is_string() || prior_head->get_ref<const std::string&>() != head) return std::nullopt;
  const Json* was = member(prior, "rerun_recovered");
  if (!was) return std::nullopt;
  const Json* checks = member(prior, "checks");
  // Two absent totals are equal: neither payload counted its checks.
  const auto prior_total = checks ? compose::read::i64_member(*checks, "total") : std::nullopt;
  // A total present on one side only is a mismatch, as is 7 against 8.
  if (prior_total != compose::read::i64_member(counts, "total")) return std::nullopt;
  Json r = Json::object();
  r["recovered"] = was->is_boolean() ? was->get<bool>() : false;
  r["failed"] = copy_or(prior, "recovered_failures", Json::array());
  return r;
}

Json preview_request(const PreviewInputs& in) {
  Json r = Json::object();
  r["cwd"] = in.cwd;
  r["pr"] = in.pr;
  r["effect"] = "preview";
  r["verdict"] = in.verdict;
  r["counts"] = in.counts;
  // Null means no rerun recovery was made; false means one was made but its `recovered` is false
  // or not a boolean.
  if (in.rerun) {
    const Json* rec = member(*in.rerun, "recovered");
    r["rerun_recovered"] = rec && rec->is_boolean() ? rec->get<bool>() : false;
  } else {
    r["rerun_recovered"] = nullptr;
  }
  r["optional_reviews_unresolved"] = copy_or(in.optional_reviews, "optional_reviews_unresolved", nullptr);
  const Json* gb = member(in.merge_blocker, "blockers");
  r["github_blockers"] = gb && gb->is_array() ? *gb : Json::array();
  r["covered_head"] = in.head;
  // The outer optional decides whether the key appears, the inner one whether it holds text or
  // null.
  if (!in.terminal && in.hold_reason)
    r["dispatch_hold_reason"] = *in.hold_reason ? Json(**in.hold_reason) : Json(nullptr);
  const Json* body = member(in.view, "body");
  // An empty body still qualifies, since only its type is tested, while an empty html_url does
  // not.
  if (!text_or_empty(in.view, "html_url").empty() && body && body->is_string()) r["facts"] = in.view;
  if (!in.terminal) {
    // The detail counts only beside a blocker: "review_hold" and "held" give "review_hold: held",
    // but "held" alone gives null.
    const std::string blocker = text_or_empty(in.review_activity, "blocker");
    const std::string detail = text_or_empty(in.review_activity, "detail");
    r["review_hold_reason"] =
        blocker.empty() ? Json(nullptr) : Json(detail.empty() ? blocker : blocker + ": " + detail);
  }
  return r;
}

void repair_receipt(Json& receipt) {
  if (!receipt.is_object()) receipt = Json::object();
  const Json* b = member(receipt, "blockers");
  // An empty list is a valid answer and stays untouched.
  if (b && b->is_array()) return;
  const Json* detail = member(receipt, "detail");
  Json blocker = Json::object();
  blocker["code"] = "merge_decision_unknown";
  blocker["class"] = "unknown";
  // `detail` points into the receipt, so its text is copied before the new key is added below.
  blocker["detail"] = detail && detail->is_string() ? *detail : Json("authorized-merge receipt unreadable");
  receipt["blockers"] = Json::array({std::move(blocker)});
}

bool incident_wanted(const Json& latest) {
  if (!latest.is_array()) return false;
  int cancelled = 0;
  for (const auto& c : latest) {
    const std::string w = state_word(c);
    // Cancellation is tested before the settled marker, so a cancelled entry needs no marker to
    // count.
    if (w == "CANCELLED") {
      ++cancelled;
      continue;
    }
    // One unsettled check is enough to say no, because it could still fail.
    if (!rows::has_settled_marker(c)) return false;
    // A real failure beside the cancellations is the PR's own, not an outage's.
    if (w == "FAILURE" || w == "TIMED_OUT" || w == "ERROR" || w == "STARTUP_FAILURE" || w == "ACTION_REQUIRED")
      return false;
  }
  // With no cancelled check, as in an empty or wholly successful list, there is nothing to
  // explain.
  return cancelled >= 1;
}

}  // namespace jiv::pr_status::requests
