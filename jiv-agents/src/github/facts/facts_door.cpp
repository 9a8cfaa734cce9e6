/*
 * Answers the PR status fact operations: run_op picks a handler by operation name and returns its
 * JSON as text. The merge blocker turns GitHub's merge state into a list of blocker words and, for
 * a blocked PR, reads the base branch's rules and compares them with the check rollup and the
 * review decision. The zero-job handler checks its request before it scans, and the other
 * operations are passed on. GitHub reads made here go through the probe handed in, so a caller can
 * count or replace them.
 */
#include "github/facts/facts_door.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "github/facts/branch_history.h"
#include "github/facts/cache_key.h"
#include "github/facts/failure_cause.h"
#include "github/facts/internal/json_read.h"
#include "github/facts/zero_job.h"

namespace jiv::pr_status_facts {

using json_text::Json;

namespace {

Json error(std::string text) { return Json::object({{"error", std::move(text)}}); }

// std::unique drops only neighbouring repeats, so the sort must come first: test, build, test
// becomes build, test.
void sort_unique(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A key that decides whenever it is present, its value read as a string or empty.
std::string decisive_text(const Json& req, const char* first, const char* second) {
  // With merge_state 5 and mergeStateStatus draft the result is empty: the first key is present,
  // so the second is not consulted.
  const char* key = req.contains(first) ? first : second;
  return json_read::text_of(req, key).value_or("");
}

// The rollup entry passing for a required context; a later success counts
// even when an earlier run of the same context failed.
bool context_satisfied(const Json& rollup, const std::string& context) {
  for (const auto& e : rollup) {
    auto name = json_read::first_text(e, {"name", "context"});
    if (!name || *name != context) continue;
    // A null conclusion falls through to state, so an entry with conclusion null and state success
    // passes.
    std::string state = json_read::first_text(e, {"conclusion", "state"}).value_or("");
    for (char& c : state)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (state == "SUCCESS" || state == "NEUTRAL" || state == "SKIPPED") return true;
  }
  return false;
}

// A branch name goes into an API path: letters, digits, "/" and "-._~" as they
// are, anything else percent-encoded so that it cannot change the request.
std::string path_encoded(std::string_view branch) {
  std::string out;
  // Unsigned, so that a byte above 127 gives two hex digits; a&b becomes a%26b.
  for (unsigned char c : branch) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

Json zero_job_runs(const GhProbe& probe, const Json& req) {
  // Slug, check_runs and sha are checked in this order, and the first one at fault names the
  // error.
  auto slug = json_read::text_of(req, "slug");
  if (!slug || slug->empty()) return error("status-zero-job-runs needs a non-empty slug");
  if (!req.contains("check_runs") || !req["check_runs"].is_array())
    return error("status-zero-job-runs needs a check_runs array");
  auto sha = json_read::text_of(req, "sha");
  if (!sha || sha->empty()) return error("status-zero-job-runs needs a non-empty sha");
  const std::filesystem::path cwd = json_read::text_of(req, "cwd").value_or(".");
  const Json& checks = req["check_runs"];
  auto scan = zero_job_scan(probe, cwd, *slug, *sha, std::vector<Json>(checks.begin(), checks.end()));
  if (!scan) return error(std::move(scan.error()));
  // Moves the elements out of the scan, which is not used again once the answer is built.
  auto array = [](std::vector<Json>& v) {
    Json a = Json::array();
    for (auto& x : v) a.push_back(std::move(x));
    return a;
  };
  return Json::object({{"rows", array(scan->rows)}, {"listing", array(scan->runs)}, {"check_runs", array(scan->check_runs)}});
}

}  // namespace

bool reviews_satisfied(const GhProbe& probe, const std::filesystem::path& cwd, std::uint64_t pr) {
  if (pr == 0) return false;
  auto run = probe.run_gh({"pr", "view", std::to_string(pr), "--json", "reviewDecision", "--jq", ".reviewDecision"}, cwd);
  // Exit status and text must both agree: APPROVED from a failed call, or in lower case, is not
  // approval.
  return run && run->ok && text::trim(run->out, text::Blanks::Unicode) == "APPROVED";
}

Json merge_blocker(const GhProbe& probe, const Json& req_in) {
  // Static, because req refers to it for the rest of the call when the request is not an object.
  static const Json kEmpty = Json::object();
  const Json& req = req_in.is_object() ? req_in : kEmpty;
  // Keeps the raw value for the answer, while state below holds its text: for 5 the answer shows 5
  // and the comparisons see an empty text.
  Json state_value = req.contains("merge_state") ? req["merge_state"]
                                                  : (req.contains("mergeStateStatus") ? req["mergeStateStatus"] : Json());
  const std::string state = decisive_text(req, "merge_state", "mergeStateStatus");
  const std::filesystem::path cwd = json_read::text_of(req, "cwd").value_or(".");
  const std::string base = decisive_text(req, "base_ref", "baseRefName");
  const std::uint64_t pr = json_read::count_of(req, "pr").value_or(0);
  const Json rollup = req.contains("rollup") && req["rollup"].is_array() ? req["rollup"] : Json::array();

  std::vector<std::string> blockers;
  Json missing = nullptr;
  std::string source = "mergeable_state " + state;
  if (state == "draft") {
    blockers.push_back("github_draft");
  } else if (state == "behind") {
    blockers.push_back("github_behind");
  } else if (state == "blocked") {
    blockers.push_back("github_blocked");
    // Set before the read, so each way the rules can fail to explain the block leaves this answer
    // in place.
    source = "the rules read failed or names no unsatisfied rule; the block stands";
    if (!base.empty()) {
      auto rules = gh_json(probe, cwd, "repos/{owner}/{repo}/rules/branches/" + path_encoded(base));
      if (rules && rules->is_array()) {
        bool understood = false;
        std::vector<std::string> unmet;
        for (const auto& rule : *rules) {
          auto type = json_read::text_of(rule, "type");
          const Json* params = rule.is_object() && rule.contains("parameters") ? &rule["parameters"] : nullptr;
          if (type == std::optional<std::string>("required_status_checks")) {
            understood = true;
            if (params && params->is_object() && params->contains("required_status_checks") &&
                (*params)["required_status_checks"].is_array())
              for (const auto& check : (*params)["required_status_checks"]) {
                // A context missing from the rollup is unmet in the same way as one that failed.
                auto context = json_read::text_of(check, "context");
                if (context && !context->empty() && !context_satisfied(rollup, *context)) unmet.push_back(*context);
              }
          } else if (type == std::optional<std::string>("pull_request") && params) {
            auto count = json_read::count_of(*params, "required_approving_review_count");
            // A count of 0 asks for no review, so the review decision is not read.
            if (count && *count > 0) {
              understood = true;
              if (!reviews_satisfied(probe, cwd, pr)) unmet.push_back("required_review");
            }
          }
        }
        if (understood && !unmet.empty()) {
          sort_unique(unmet);
          // With test failed, build absent and no approval, the list is build, required_review,
          // test. When nothing is unmet it stays null.
          missing = unmet;
          source = "rules/branches/" + base;
        }
      }
    }
  } else if (!(state.empty() || state == "clean" || state == "dirty" || state == "has_hooks" || state == "unknown" ||
               state == "unstable")) {
    // Matching is by exact case, so BLOCKED ends here as github_merge_state_BLOCKED and reads no
    // rules.
    blockers.push_back("github_merge_state_" + state);
  }
  // An absent key says nothing, while a present null is a blocker. The match with MERGEABLE is
  // exact, so lower-case mergeable gives not_mergeable_mergeable.
  if (req.contains("mergeable")) {
    const Json& m = req["mergeable"];
    if (m.is_null()) {
      blockers.push_back("not_mergeable_unknown");
    } else if (m.is_string() && !m.get_ref<const std::string&>().empty() && m.get_ref<const std::string&>() != "MERGEABLE") {
      blockers.push_back("not_mergeable_" + json_read::lower(m.get<std::string>()));
    }
  }
  sort_unique(blockers);
  Json out = Json::object();
  out["state"] = std::move(state_value);
  out["blockers"] = blockers;
  out["missing_required_checks"] = std::move(missing);
  out["source"] = source;
  return out;
}

std::string run_op(const GhProbe& probe, std::string_view op, const Json& request) {
  Json answer;
  if (op == "status-merge-blocker")
    answer = merge_blocker(probe, request);
  else if (op == "status-failure-cause")
    answer = failure_cause(request);
  else if (op == "status-zero-job-runs")
    answer = zero_job_runs(probe, request.is_object() ? request : Json::object());
  else if (op == "status-branch-history")
    answer = branch_history_op(probe, request);
  else if (op == "status-cache-key")
    answer = status_cache_key(request);
  else
    answer = error(fmt::format("unknown op {}", op));
  return answer.dump();
}

// The temporary probe lives until the call returns, which is long enough for the reference it is
// passed by.
std::string run_op(std::string_view op, const Json& request) { return run_op(RealGhProbe{}, op, request); }

}  // namespace jiv::pr_status_facts
