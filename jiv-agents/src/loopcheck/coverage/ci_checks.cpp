/*
 * Turns the checks reported for a pull request into one conclusion, a list of failing names and an
 * unsettled flag. A caller that wants the coverage statuses ignored filters the payload first and
 * then classifies the result, since classification does not filter by itself.
 */
#include "loopcheck/coverage/ci_checks.h"

#include "pr/check_supersession/check_supersession.h"

namespace jiv::loopcheck::coverage {

std::string CiConclusion::render() const {
  switch (kind) {
    case Kind::success: return "SUCCESS";
    case Kind::failure: return detail ? "FAILURE:" + *detail : std::string("FAILURE");
    case Kind::pending: return "PENDING";
    case Kind::skipped: return "skipped";
    case Kind::none: break;
  }
  return "none";
}

namespace ci_checks {

namespace {

// Folds ASCII capitals so "PASS" equals "pass". A missing or non-string bucket gives "", which the
// classifier treats as pending and unsettled.
std::string bucket_of(const json_text::Json& check) {
  std::string b;
  if (check.is_object()) {
    auto it = check.find("bucket");
    if (it != check.end() && it->is_string()) b = it->get<std::string>();
  }
  for (char& c : b) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return b;
}

// The pointer refers into the check itself, so it must not be used after the check is moved or
// destroyed.
const std::string* name_of(const json_text::Json& check) {
  if (!check.is_object()) return nullptr;
  auto it = check.find("name");
  return it != check.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

json_text::Json without_coverage_statuses(json_text::Json payload) {
  if (!payload.is_array()) return payload;
  json_text::Json kept = json_text::Json::array();
  for (auto& check : payload) {
    const std::string* name = name_of(check);
    // Compares whole names, and does so before the move below empties the check that the name
    // points into.
    if (name && (*name == kCoverageContext || *name == kCoverageUnavailableContext)) continue;
    kept.push_back(std::move(check));
  }
  return kept;
}

std::optional<ChecksClassification> classify_checks_payload(json_text::Json payload) {
  const json_text::Json checks = check_supersession::latest_per_name(payload);
  if (!checks.is_array()) return std::nullopt;
  ChecksClassification out;
  if (checks.empty()) return out;
  bool failed = false, all_settled_pass = true;
  for (const auto& check : checks) {
    const std::string bucket = bucket_of(check);
    // A cancelled check counts as a failure but also sets the unsettled flag below: pass, fail
    // "lint", cancel "e2e" gives FAILURE:lint, both names listed, and unsettled.
    const bool fail = bucket == "fail" || bucket == "cancel";
    if (fail && !failed) {
      failed = true;
      const std::string* name = name_of(check);
      out.ci = {CiConclusion::Kind::failure, name ? *name : std::string("unknown")};
    }
    if (fail) {
      // A nameless failure sets the conclusion to "unknown" but adds nothing to the list.
      if (const std::string* name = name_of(check)) out.failing_checks.push_back(*name);
    }
    if (bucket != "pass" && bucket != "skipping") all_settled_pass = false;
    if (bucket != "pass" && bucket != "fail" && bucket != "skipping") out.checks_unsettled = true;
  }
  if (!failed) out.ci.kind = all_settled_pass ? CiConclusion::Kind::success : CiConclusion::Kind::pending;
  return out;
}

}  // namespace ci_checks
}  // namespace jiv::loopcheck::coverage
