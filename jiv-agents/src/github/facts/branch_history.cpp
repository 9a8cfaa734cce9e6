/*
 * Explains cancelled and timed-out checks of a PR with figures from the GitHub Actions API. The
 * request's rollup is joined to its workflow runs to find the failed jobs, of which at most two
 * are kept. If they are the jobs of the prior answer, that answer is returned without any request.
 * Otherwise each job is measured against passing runs of other branches, and the branch's own runs
 * are counted. A failed read leaves its figures null instead of ending the operation, so the
 * result always has the same shape: one row per check and a summary line.
 */
#include "github/facts/branch_history.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "github/facts/internal/json_read.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "pr_status/rows/rows.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::pr_status_facts {

using json_text::Json;

using json_read::first_text;
using json_read::lower;
using json_read::text_of;

namespace {

// Only the left side is lowered, so the right side must already be lower case: "SUCCESS" matches
// "success", but nothing matches "Success". A missing text equals nothing.
bool iequals(const std::optional<std::string>& a, std::string_view b) { return a && lower(*a) == b; }

// Returns a reference, either into the object or to the fallback itself, so both must outlive the
// result; a temporary passed as fallback would dangle. A member that is present but null is
// returned as it is.
const Json& member_or(const Json& obj, const char* key, const Json& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

// Empty text is refused. Applied to a dumped JSON value it accepts plain non-negative integers
// only: the string "12" dumps with its quotes and fails, as do null and -1.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// For the summary line only; the rows keep the unrounded minutes. 7.5 becomes 8, and a negative
// value becomes 0.
long long rounded(double v) {
  const double r = std::round(v);  // halves away from zero
  return r < 0 ? 0 : static_cast<long long>(r);
}

// Needs the same link shape as actions_id, so a link that yields a run id there also yields a job
// id here. The pattern is compiled once, on first use.
std::optional<std::string> job_of(std::string_view link) {
  static const regex::Regex re = *regex::Regex::compile(R"(/actions/runs/\d+/job/(\d+))");
  return pr_status::rows::capture(re, link);
}

// Each failing check as its six texts: name, job id, run id, workflow id,
// workflow name, status.
std::vector<pr_status::rows::RunRow> failing_checks(const Json& rollup, const Json& runs) {
  std::vector<pr_status::rows::RunRow> out;
  const Json latest = check_supersession::latest_per_name(rollup);
  if (!latest.is_array()) return out;
  for (const auto& entry : latest) {
    std::string status = lower(first_text(entry, {"conclusion", "state"}).value_or(""));
    // Other conclusions, an ordinary failure included, are not looked at.
    if (status != "cancelled" && status != "timed_out") continue;
    const std::string link = first_text(entry, {"detailsUrl", "details_url", "htmlUrl", "html_url"}).value_or("");
    auto run_id = actions_id(link);
    if (!run_id) continue;
    const std::string job_id = job_of(link).value_or("");
    // Points into the caller's run list, which must stay unchanged while the pointer is in use.
    // Ids are compared as dumped text, so the number 123 matches the captured "123" while a quoted
    // id would not.
    const Json* run = nullptr;
    if (runs.is_array())
      for (const auto& r : runs)
        if (r.is_object() && r.contains("id") && r["id"].dump() == *run_id) {
          run = &r;
          break;
        }
    // The run supplies the workflow's id and name, and without them the check can't be compared
    // with anything.
    if (!run) continue;
    std::string workflow_id;
    if (run->contains("workflow_id"))
      workflow_id = (*run)["workflow_id"].dump();
    else if (run->contains("workflowId"))
      workflow_id = (*run)["workflowId"].dump();
    else
      continue;
    // The id goes into an API path: only digits.
    if (!all_digits(workflow_id)) continue;
    auto workflow = first_text(*run, {"name", "path"});
    if (!workflow || workflow->empty()) continue;
    // The column order is a contract with branch_history_op, which reads the name, job id,
    // workflow id and workflow name by index as 0, 1, 3 and 4.
    out.push_back({first_text(entry, {"name", "context"}).value_or(""), job_id, *run_id, workflow_id, *workflow,
                   status});
  }
  return out;
}

// Null stands for "not known" and stays distinct from a real zero, here and in the count below.
Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json count_or_null(const std::optional<std::size_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<std::string> actions_id(std::string_view link) {
  static const regex::Regex re = *regex::Regex::compile(fmt::format(R"(/actions/runs/(\d+)/{}/(\d+))", "job"));
  return pr_status::rows::capture(re, link);
}

std::optional<double> job_minutes(const Json& job) {
  auto start = first_text(job, {"started_at", "startedAt"});
  auto end = first_text(job, {"completed_at", "completedAt"});
  if (!start || !end) return std::nullopt;
  auto s = tick_ledger::parse_rfc3339_unix(*start), e = tick_ledger::parse_rfc3339_unix(*end);
  // Equal stamps are accepted and give 0 minutes. A job from 10:00:00 to 10:07:30 gives 450 / 60 =
  // 7.5.
  if (!s || !e || *e < *s) return std::nullopt;
  return static_cast<double>(*e - *s) / 60.0;
}

std::vector<Json> workflow_rows(const Json& value) {
  std::vector<Json> out;
  if (value.is_object()) {
    auto it = value.find("workflow_runs");
    if (it != value.end() && it->is_array())
      for (const auto& r : *it) out.push_back(r);
  } else if (value.is_array()) {
    // Each element is read as a page of its own and the order is kept. A bare array of runs yields
    // nothing, because a run object has no `workflow_runs` list; scalars yield nothing either.
    for (const auto& v : value) {
      auto more = workflow_rows(v);
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return out;
}

std::string query_encoded(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned so that those of 0x80 and above format as two hex digits. "fix/a
  // b" becomes "fix%2Fa%20b", and a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Json branch_history_op(const GhProbe& probe, const Json& request) {
  // Static because member_or hands out references to it.
  static const Json kNull;
  const std::filesystem::path cwd = text_of(request, "cwd").value_or(".");
  const std::string branch = text_of(request, "branch").value_or("");
  const Json& rollup_in = member_or(request, "rollup", kNull);
  const Json rollup = rollup_in.is_array() ? rollup_in : Json::array();
  const Json& runs_in = member_or(request, "workflow_runs", kNull);
  const Json runs = runs_in.is_array() ? runs_in : Json::array();

  std::vector<pr_status::rows::RunRow> failing = failing_checks(rollup, runs);
  // Ordering has to come before the cut, since it decides which two checks survive.
  pr_status::rows::order_run_rows(failing);
  // Each check costs up to six requests: its job, the branch's runs, the baseline runs, and the
  // jobs of up to three of those. Two checks therefore cost twelve at most.
  if (failing.size() > 2) failing.resize(2);
  if (failing.empty()) return Json::object({{"checks", Json::array()}, {"line", ""}});

  // The same failed jobs as last time: the answer cannot have changed enough to
  // be worth six more reads each.
  const Json& prior = member_or(request, "prior", kNull);
  if (prior.is_object() && prior.contains("checks") && prior["checks"].is_array()) {
    std::set<std::string> prior_jobs;
    for (const auto& row : prior["checks"])
      if (auto id = text_of(row, "job_id")) prior_jobs.insert(*id);
    // Equal sizes plus every failing job found in the set means the same jobs in whatever order:
    // prior {11, 12} matches failing 12, 11. One new or vanished job forces a fresh read.
    const bool same = prior_jobs.size() == failing.size() &&
                      std::all_of(failing.begin(), failing.end(), [&](const auto& f) { return prior_jobs.count(f[1]); });
    if (same) return prior;
  }

  Json rows = Json::array();
  std::vector<std::string> lines;
  for (const auto& f : failing) {
    const std::string& name = f[0];
    const std::string& job_id = f[1];
    const std::string& workflow_id = f[3];
    const std::string& workflow = f[4];
    std::optional<double> here;
    // The doubled braces come out of fmt as the literal {owner} and {repo}, placeholders that gh
    // fills in from the repository of the working directory.
    if (auto job = gh_json(probe, cwd, fmt::format("repos/{{owner}}/{{repo}}/actions/jobs/{}", job_id)))
      here = job_minutes(*job);
    // Unset means the read failed, while an empty list means the answer held no runs. The baseline
    // below keeps the same distinction.
    std::optional<std::vector<Json>> branch_runs;
    if (auto doc = gh_json(probe, cwd,
                           fmt::format("repos/{{owner}}/{{repo}}/actions/workflows/{}/runs?branch={}&event=pull_"
                                       "request&per_page=100",
                                       workflow_id, query_encoded(branch))))
      branch_runs = workflow_rows(*doc);
    std::optional<std::vector<Json>> baseline;
    if (auto doc = gh_json(probe, cwd,
                           fmt::format("repos/{{owner}}/{{repo}}/actions/workflows/{}/runs?event=pull_request&"
                                       "status=success&per_page=20",
                                       workflow_id))) {
      // Set before filtering, so that an answer with no usable run counts as zero runs and not as
      // a failed read.
      baseline.emplace();
      for (auto& r : workflow_rows(*doc)) {
        // This branch's own runs would skew the comparison. Of the 20 runs requested, the first
        // three from other branches are taken, in the order of the answer.
        if (first_text(r, {"head_branch", "headBranch"}).value_or("") == branch) continue;
        baseline->push_back(std::move(r));
        if (baseline->size() == 3) break;
      }
    }
    std::vector<double> times;
    if (baseline)
      for (const auto& run : *baseline) {
        // The id becomes part of the request path, so anything but digits is passed over.
        if (!run.is_object() || !run.contains("id") || !all_digits(run["id"].dump())) continue;
        auto jobs = gh_json(probe, cwd, fmt::format("repos/{{owner}}/{{repo}}/actions/runs/{}/jobs?per_page=100",
                                                    run["id"].dump()));
        if (!jobs || !jobs->is_object() || !jobs->contains("jobs") || !(*jobs)["jobs"].is_array()) continue;
        for (const auto& job : (*jobs)["jobs"]) {
          if (text_of(job, "name").value_or("") != name || !iequals(text_of(job, "conclusion"), "success")) continue;
          if (auto m = job_minutes(job)) times.push_back(*m);
          // At most one time per run: the first successful job of that name settles it, even if
          // its stamps can't be read.
          break;
        }
      }
    std::optional<std::size_t> passed, superseded;
    if (branch_runs) {
      passed = static_cast<std::size_t>(std::count_if(branch_runs->begin(), branch_runs->end(), [](const Json& r) {
        return iequals(text_of(r, "conclusion"), "success");
      }));
      std::size_t n = 0;
      for (const auto& r : *branch_runs) {
        if (!iequals(text_of(r, "conclusion"), "cancelled")) continue;
        const std::string created = first_text(r, {"created_at", "createdAt"}).value_or("");
        const std::string updated = first_text(r, {"updated_at", "updatedAt"}).value_or("");
        if (created.empty() || updated.empty()) continue;
        // A run created while this one still ran is the newer push that cancelled it.
        const bool newer = std::any_of(branch_runs->begin(), branch_runs->end(), [&](const Json& o) {
          // Stamps are compared as text, which follows time order as long as they share one UTC
          // format. For a cancelled run created 10:00 and last updated 10:05, another created at
          // 10:03 counts as newer, but one at 10:07 does not. The strict lower bound keeps a run
          // from matching itself, and a missing stamp is empty and never matches.
          const std::string c = first_text(o, {"created_at", "createdAt"}).value_or("");
          return c > created && c <= updated;
        });
        if (newer) ++n;
      }
      superseded = n;
    }
    std::optional<double> median;
    if (!times.empty()) {
      // The median needs sorted times. Three times use index 1; two times such as 4 and 7 average
      // to 5.5.
      std::sort(times.begin(), times.end());
      const std::size_t k = times.size();
      median = k % 2 ? times[k / 2] : (times[k / 2 - 1] + times[k / 2]) / 2.0;
    }
    std::vector<std::string> parts;
    if (median && here)
      parts.push_back(fmt::format("{} ran {}m here vs {}m median on {} passing PR runs", name, rounded(*here),
                                  rounded(*median), baseline ? baseline->size() : 0));
    // The pass count is filled in whenever the branch runs are, so testing the latter makes it
    // valid to read the former here and in the next two conditions.
    if (branch_runs && *passed > 0)
      parts.push_back(fmt::format("{} passed {} of {} runs on this branch", workflow, *passed, branch_runs->size()));
    if (branch_runs && *passed == 0)
      parts.push_back(fmt::format("{} never passed on this branch (0 of {} runs)", workflow, branch_runs->size()));
    if (branch_runs && *superseded > 0)
      parts.push_back(fmt::format("{} cancelled by a newer push on this branch", *superseded));
    // A check with nothing to say adds no text to the summary but still gets its row below.
    if (!parts.empty()) {
      std::string line;
      for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
      lines.push_back(std::move(line));
    }
    Json row = Json::object();
    row["check"] = name;
    // The next call compares this field when the answer comes back as `prior`.
    row["job_id"] = job_id;
    row["workflow"] = workflow;
    row["minutes_here"] = number_or_null(here);
    row["branch_runs"] = count_or_null(branch_runs ? std::optional<std::size_t>(branch_runs->size()) : std::nullopt);
    row["branch_passed"] = count_or_null(passed);
    row["superseded"] = count_or_null(superseded);
    row["baseline_minutes"] = number_or_null(median);
    row["baseline_runs"] = count_or_null(baseline ? std::optional<std::size_t>(baseline->size()) : std::nullopt);
    rows.push_back(std::move(row));
  }
  std::string line;
  // Facts about one check are joined by commas, and the checks themselves by " | ".
  for (std::size_t i = 0; i < lines.size(); ++i) line += (i ? " | " : "") + lines[i];
  return Json::object({{"checks", std::move(rows)}, {"line", line}});
}

// The temporary probe lives until the call returns, so passing it by reference is sound.
Json branch_history_op(const Json& request) { return branch_history_op(RealGhProbe{}, request); }

}  // namespace jiv::pr_status_facts
