/*
 * Finds failed workflow runs that ran no job and relabels cancelled checks that really timed out.
 * zero_job_scan drives the pass: it lists the runs, relabels a copy of the checks, and gives both
 * to zero_job_failures with a counter that asks gh for job totals. The runs that come back are
 * shaped as rows. A listing or jobs read that fails ends the scan with an error, while a failing
 * annotations read only leaves that check unchanged.
 */
#include "github/facts/zero_job.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "github/facts/internal/json_read.h"
#include "pr/heal_extract/heal_extract.h"

namespace jiv::pr_status_facts {

using json_text::Json;

using json_read::text_of;

namespace {

// The first time-out message among the annotations, listed flat or as pages.
std::optional<std::string> timeout_in(const Json& listing) {
  if (!listing.is_array()) return std::nullopt;
  auto search = [](const Json& list) -> std::optional<std::string> {
    for (const auto& a : list)
      if (auto m = timeout_annotation::timeout_message(a)) return m;
    return std::nullopt;
  };
  // With --slurp gh wraps the pages in an outer array, and the first element decides which shape
  // is assumed. An empty listing falls through to the flat search and finds nothing.
  if (!listing.empty() && listing[0].is_array()) {
    for (const auto& page : listing)
      if (page.is_array())
        if (auto m = search(page)) return m;
    return std::nullopt;
  }
  return search(listing);
}

}  // namespace

namespace timeout_annotation {
// Level and text must both match, so a warning with the same words is not a time-out. Any JSON
// value may be passed, since text_of gives none for a non-object.
std::optional<std::string> timeout_message(const Json& annotation) {
  if (text_of(annotation, "annotation_level") != std::optional<std::string>("failure")) return std::nullopt;
  auto message = text_of(annotation, "message");
  if (!message || message->find("exceeded the maximum execution time") == std::string::npos) return std::nullopt;
  return message;
}
}  // namespace timeout_annotation

Result<std::vector<ZeroJobRun>, std::string> zero_job_failures(const std::vector<Json>& runs,
                                                               const std::vector<Json>& check_runs,
                                                               const JobsCounter& count_jobs) {
  std::set<std::string> known;
  // html_url is tried only when details_url is not text; a details_url without a run id is not
  // retried.
  for (const auto& check : check_runs) {
    auto link = text_of(check, "details_url");
    if (!link) link = text_of(check, "html_url");
    if (!link) continue;
    if (auto id = heal::extract::run_id(*link)) known.insert(*id);
  }
  // std::map orders the paths byte by byte.
  std::map<std::string, std::pair<std::uint64_t, const Json*>> newest;
  // The map keeps pointers into `runs`, which stays unchanged while they are in use.
  for (const auto& run : runs) {
    auto path = text_of(run, "path");
    auto id = json_read::count_of(run, "id");
    if (!path || !id) continue;
    auto [it, fresh] = newest.try_emplace(*path, *id, &run);
    // A strict comparison, so of two entries with one id the first stays.
    if (!fresh && *id > it->second.first) it->second = {*id, &run};
  }
  std::vector<ZeroJobRun> out;
  for (const auto& [path, kept] : newest) {
    const auto& [id, run] = kept;
    // The filters run after the newest run is chosen. If run 5 of a workflow failed and run 6
    // succeeded, only 6 gets here and nothing is reported; filtering earlier would bring back the
    // old failure.
    if (text_of(*run, "status") != std::optional<std::string>("completed")) continue;
    auto conclusion = text_of(*run, "conclusion");
    if (conclusion != std::optional<std::string>("failure") && conclusion != std::optional<std::string>("startup_failure"))
      continue;
    // Tested before the counter, which costs a gh call for each run in the scan.
    if (known.count(std::to_string(id))) continue;
    auto jobs = count_jobs(id);
    if (!jobs) return Err(std::move(jobs.error()));
    if (*jobs > 0) continue;
    // The conclusion has a value here, because an empty one fails both comparisons above.
    out.push_back({path, text_of(*run, "html_url").value_or(""), *conclusion, text_of(*run, "created_at").value_or("")});
  }
  return out;
}

Result<ZeroJobScan, std::string> zero_job_scan(const GhProbe& probe, const std::filesystem::path& dir,
                                               const std::string& slug, const std::string& sha,
                                               const std::vector<Json>& check_runs) {
  auto listing = probe.run_gh(
      {"api", fmt::format("repos/{}/actions/runs?head_sha={}&per_page=100", slug, sha), "--paginate", "--slurp"}, dir);
  if (!listing) return Err(std::move(listing.error()));
  if (!listing->ok) return Err(std::string("the runs listing read failed"));
  std::string why;
  auto pages = json_text::parse(listing->out, &why);
  if (!pages) return Err("the runs listing was unparseable: " + why);
  ZeroJobScan scan;
  auto take_page = [&](const Json& page) {
    if (!page.is_object()) return;
    auto it = page.find("workflow_runs");
    if (it == page.end() || !it->is_array()) return;
    for (const auto& r : *it) scan.runs.push_back(r);
  };
  // A lone object is taken as one page. Pages without a workflow_runs array add nothing.
  if (pages->is_array())
    for (const auto& page : *pages) take_page(page);
  else
    take_page(*pages);

  // The relabelling works on this copy, so the caller's vector keeps its conclusions.
  scan.check_runs = check_runs;
  for (auto& check : scan.check_runs) {
    if (text_of(check, "conclusion") != std::optional<std::string>("cancelled")) continue;
    // Points into the check itself, so it is read before the writes below, which may move the
    // members when they add a key.
    const Json* count = nullptr;
    if (check.is_object()) {
      auto ptr = Json::json_pointer("/output/annotations_count");
      if (check.contains(ptr)) count = &check.at(ptr);
    }
    auto id = json_read::count_of(check, "id");
    // A missing or zero count means there is nothing to search, which saves a gh call.
    if (!count || !json_read::count_value(*count) || *json_read::count_value(*count) == 0 || !id) continue;
    // A relabel that cannot be read leaves the check as it is.
    auto notes = probe.run_gh(
        {"api", fmt::format("repos/{}/check-runs/{}/annotations", slug, *id), "--paginate", "--slurp"}, dir);
    if (!notes || !notes->ok) continue;
    auto doc = json_text::parse(notes->out);
    if (!doc) continue;
    if (auto message = timeout_in(*doc)) {
      // Assigning to an existing key keeps its place in the object; a timeout key is added at the
      // end unless the check already had one.
      check["conclusion"] = "timed_out";
      check["timeout"] = *message;
    }
  }

  JobsCounter count_jobs = [&](std::uint64_t run_id) -> Result<std::uint64_t, std::string> {
    // One job per page is enough: only the total is read.
    auto jobs = probe.run_gh({"api", fmt::format("repos/{}/actions/runs/{}/jobs?per_page=1", slug, run_id)}, dir);
    if (!jobs) return Err(std::move(jobs.error()));
    if (!jobs->ok) return Err(fmt::format("the jobs read for run {} failed", run_id));
    std::string err;
    auto doc = json_text::parse(jobs->out, &err);
    if (!doc) return Err(fmt::format("the jobs read for run {} was unparseable: {}", run_id, err));
    // A total that is absent or negative is an error and not a zero, since zero would report the
    // run as having had no job.
    if (auto total = json_read::count_of(*doc, "total_count")) return *total;
    return Err(fmt::format("the jobs read for run {} carried no total_count", run_id));
  };
  auto failures = zero_job_failures(scan.runs, scan.check_runs, count_jobs);
  if (!failures) return Err(std::move(failures.error()));
  for (const auto& run : *failures) scan.rows.push_back(zero_job_check_row(run));
  return scan;
}

Json zero_job_check_row(const ZeroJobRun& run) {
  Json row = Json::object();
  row["name"] = run.path;
  row["status"] = "completed";
  row["conclusion"] = run.conclusion;
  row["startedAt"] = run.created_at;
  row["detailsUrl"] = run.html_url;
  row["workflow"] = run.path;
  return row;
}

// The bucket is fail for both conclusions a run can have here. completedAt is empty because
// ZeroJobRun carries no end time.
Json zero_job_checks_list_row(const ZeroJobRun& run) {
  Json row = Json::object();
  row["name"] = run.path;
  row["bucket"] = "fail";
  row["link"] = run.html_url;
  row["workflow"] = run.path;
  row["startedAt"] = run.created_at;
  row["completedAt"] = "";
  return row;
}

}  // namespace jiv::pr_status_facts
