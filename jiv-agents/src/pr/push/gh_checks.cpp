#include "pr/push/gh_checks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "github/facts/zero_job.h"
#include "pr/check_supersession/check_supersession.h"
#include "pr/push/gh_api_pages.h"
#include "pr/push/stamps.h"

namespace jiv::pr_push {

using json_text::Json;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The string member `key`, empty when it is missing or not a string.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_at(const Json& obj, const char* pointer) {
  if (!obj.is_object()) return std::nullopt;
  const auto ptr = Json::json_pointer(pointer);
  if (!obj.contains(ptr)) return std::nullopt;
  const Json& v = obj.at(ptr);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::size_t digits_at(std::string_view s, std::size_t at) {
  std::size_t end = at;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return end - at;
}

// The text after "http(s)://{host}/{owner}/{repo}/actions/runs/" of a link, or
// nothing when the link does not begin so.
std::optional<std::string_view> after_runs(std::string_view link) {
  if (link.starts_with("https://")) link.remove_prefix(8);
  else if (link.starts_with("http://")) link.remove_prefix(7);
  else return std::nullopt;
  for (int segment = 0; segment < 3; ++segment) {
    const std::size_t slash = link.find('/');
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    link.remove_prefix(slash + 1);
  }
  if (!link.starts_with("actions/runs/")) return std::nullopt;
  return link.substr(13);
}

// The first time-out message among annotation pages: pages that are arrays are
// searched element by element; when the first page is not an array, the pages
// themselves are the annotations.
std::optional<std::string> timeout_in(const std::vector<Json>& pages) {
  auto search = [](const auto& list) -> std::optional<std::string> {
    for (const Json& a : list)
      if (auto m = pr_status_facts::timeout_annotation::timeout_message(a)) return m;
    return std::nullopt;
  };
  if (!pages.empty() && !pages.front().is_array()) return search(pages);
  for (const Json& page : pages)
    if (page.is_array())
      if (auto m = search(page)) return m;
  return std::nullopt;
}

Json row(std::string name, std::string bucket, std::string link, std::string workflow, std::string started,
         std::string completed) {
  Json r = Json::object();
  r["name"] = std::move(name);
  r["bucket"] = std::move(bucket);
  r["link"] = std::move(link);
  r["workflow"] = std::move(workflow);
  r["startedAt"] = std::move(started);
  r["completedAt"] = std::move(completed);
  return r;
}

bool settled(std::string_view bucket) {
  return bucket == "pass" || bucket == "fail" || bucket == "skipping" || bucket == "cancel";
}

}  // namespace

Result<std::string, std::string> gh_api(const std::string& program, const std::filesystem::path& cwd,
                                        const std::string& path, const std::vector<std::string>& extra) {
  auto run = [&](bool escapes) {
    std::vector<std::string> args{"api"};
    if (escapes) args.emplace_back("--allow-escape-sequences");
    args.push_back(path);
    args.insert(args.end(), extra.begin(), extra.end());
    return run_labeled("pr-push", program, args, cwd, std::chrono::seconds(kGhApiLimitSecs));
  };
  auto got = run(true);
  if (got && !got->success && unknown_flag(got->err)) got = run(false);
  if (!got) return Err(std::move(got.error()));
  if (!got->success) return Err("gh api " + path + " failed: " + std::string(text::trim(got->err)));
  return std::move(got->out);
}

bool full_sha(std::string_view sha) {
  return sha.size() == 40 && std::all_of(sha.begin(), sha.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string rest_bucket(const Json& check_run) {
  const std::string status = lower(text_of(check_run, "status"));
  if (status != "completed") return "pending";
  const std::string conclusion = lower(text_of(check_run, "conclusion"));
  if (conclusion == "success") return "pass";
  if (conclusion == "skipped" || conclusion == "neutral") return "skipping";
  if (conclusion == "cancelled") return "cancel";
  return "fail";
}

Result<std::vector<Json>, std::string> read_checks_rows(const std::string& gh, const std::filesystem::path& cwd,
                                                        const std::string& sha) {
  if (!full_sha(sha)) return Err("the check read needs a full commit sha, got " + sha);
  std::vector<Json> rows;
  std::vector<Json> check_runs;
  // Pass 1: the check runs, a cancelled run that timed out relabelled.
  auto pages = gh_api_pages(gh, cwd, "repos/{owner}/{repo}/commits/" + sha + "/check-runs");
  if (!pages) return Err(std::move(pages.error()));
  for (const Json& page : *pages) {
    if (!page.is_object()) continue;
    auto list = page.find("check_runs");
    if (list == page.end() || !list->is_array()) continue;
    for (const Json& run : *list) {
      check_runs.push_back(run);
      std::optional<std::string> timeout;
      const auto notes = unsigned_at(run, "/output/annotations_count");
      const auto id = unsigned_at(run, "/id");
      if (run.is_object() && run.value("conclusion", Json()) == "cancelled" && notes && *notes > 0 && id) {
        auto annotations =
            gh_api_pages(gh, cwd, "repos/{owner}/{repo}/check-runs/" + std::to_string(*id) + "/annotations");
        if (annotations) timeout = timeout_in(*annotations);
      }
      std::string workflow;
      if (run.is_object() && run.contains(Json::json_pointer("/check_suite/id")))
        workflow = json_text::compact_dumps(run.at(Json::json_pointer("/check_suite/id")), false);
      Json r = row(text_of(run, "name"), timeout ? "fail" : rest_bucket(run), text_of(run, "html_url"), workflow,
                   text_of(run, "started_at"), text_of(run, "completed_at"));
      if (timeout) r["timeout"] = *timeout;
      rows.push_back(std::move(r));
    }
  }
  // Pass 2: workflow runs that failed without running a job have no check run.
  auto run_pages = gh_api_pages(gh, cwd, "repos/{owner}/{repo}/actions/runs?head_sha=" + sha + "&per_page=100");
  if (!run_pages) return Err(std::move(run_pages.error()));
  std::vector<Json> workflow_runs;
  for (const Json& page : *run_pages) {
    if (!page.is_object()) continue;
    auto list = page.find("workflow_runs");
    if (list == page.end() || !list->is_array()) continue;
    for (const Json& r : *list) workflow_runs.push_back(r);
  }
  pr_status_facts::JobsCounter count_jobs = [&](std::uint64_t id) -> Result<std::uint64_t, std::string> {
    const std::string path = "repos/{owner}/{repo}/actions/runs/" + std::to_string(id) + "/jobs?per_page=1";
    auto out = gh_api(gh, cwd, path, {});
    if (!out) return Err(std::move(out.error()));
    std::string why;
    auto doc = json_text::parse(*out, &why);
    if (!doc) return Err("the jobs read for run " + std::to_string(id) + " was unparseable: " + why);
    if (auto total = unsigned_at(*doc, "/total_count")) return *total;
    return Err("the jobs read for run " + std::to_string(id) + " carried no total_count");
  };
  auto zero = pr_status_facts::zero_job_failures(workflow_runs, check_runs, count_jobs);
  if (!zero) return Err(std::move(zero.error()));
  for (const auto& z : *zero) rows.push_back(pr_status_facts::zero_job_checks_list_row(z));
  // Pass 3: the commit statuses, in one combined read.
  auto status = gh_api(gh, cwd, "repos/{owner}/{repo}/commits/" + sha + "/status", {});
  if (!status) return Err(std::move(status.error()));
  std::string why;
  auto doc = json_text::parse(*status, &why);
  if (!doc) return Err("the status read was unparseable: " + why);
  const auto statuses = doc->is_object() ? doc->find("statuses") : doc->end();
  if (!doc->is_object() || statuses == doc->end() || !statuses->is_array())
    return Err(std::string("the status read carried malformed statuses"));
  for (const Json& s : *statuses) {
    const std::string state = lower(text_of(s, "state"));
    rows.push_back(row(text_of(s, "context"), state == "success" ? "pass" : state == "pending" ? "pending" : "fail",
                       text_of(s, "target_url"), "", text_of(s, "created_at"), text_of(s, "updated_at")));
  }
  return rows;
}

Result<Json, std::string> read_checks(const std::string& gh, const std::filesystem::path& cwd,
                                      const std::string& sha) {
  auto rows = read_checks_rows(gh, cwd, sha);
  if (!rows) return Err(std::move(rows.error()));
  if (rows->empty()) return Err(std::string("check-runs read named no checks"));
  Json out = Json::array();
  for (auto& r : *rows) out.push_back(std::move(r));
  return out;
}

std::optional<std::string> job_id(std::string_view link) {
  auto rest = after_runs(link);
  if (!rest) return std::nullopt;
  const std::size_t run = digits_at(*rest, 0);
  if (run == 0 || rest->substr(run, 5) != "/job/") return std::nullopt;
  const std::size_t job = digits_at(*rest, run + 5);
  if (job == 0) return std::nullopt;
  return std::string(rest->substr(run + 5, job));
}

std::vector<std::uint64_t> pending_run_ids(const std::vector<Json>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) {
    const std::string link = text_of(r, "link");  // the view below points into it
    auto rest = after_runs(link);
    if (!rest) continue;
    const std::size_t n = digits_at(*rest, 0);
    if (n == 0) continue;
    if (auto id = text::parse_decimal<std::uint64_t>(rest->substr(0, n), text::DecimalForm{.plus = false}))
      ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::string> pr_merge_state(const std::string& gh, const std::filesystem::path& cwd,
                                          const std::string& branch) {
  auto out = gh_api(gh, cwd,
                    "repos/{owner}/{repo}/pulls?state=open&head={owner}:" + claims::encode_key(branch) + "&base=main",
                    {});
  if (!out) return std::nullopt;
  auto doc = json_text::parse(*out);
  if (!doc || !doc->is_array() || doc->empty() || !(*doc)[0].is_object()) return std::nullopt;
  auto it = (*doc)[0].find("mergeable_state");
  if (it == (*doc)[0].end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

LabeledOutput read_remote(const std::string& git, const std::filesystem::path& cwd,
                          const std::vector<std::string>& args) {
  auto r = run_labeled("pr-push", git, args, cwd, std::chrono::seconds(kGhApiLimitSecs));
  if (!r) return LabeledOutput{"", "compare read failed", false, -1};
  return std::move(*r);
}

Result<std::optional<Flight>, std::string> in_flight(const PushCtx& ctx, const std::string& branch,
                                                     const std::string& head,
                                                     std::chrono::system_clock::time_point now) {
  if (head.empty()) return std::optional<Flight>();
  auto rows = read_checks_rows(ctx.gh_bin, ctx.cwd, head);
  if (!rows) return Err(std::move(rows.error()));
  if (rows->empty()) {
    if (auto age = stamp_age_secs(ctx.stamps_dir, branch, now); age && *age < kStampGraceSecs) {
      Flight f;
      f.check = "last push " + std::to_string(*age) + "s ago, its run may not be registered yet";
      return std::optional<Flight>(std::move(f));
    }
  }
  Json listed = Json::array();
  for (auto& r : *rows) listed.push_back(std::move(r));
  const Json latest = check_supersession::latest_per_name(listed);
  std::vector<Json> unsettled;
  bool red = false;
  for (const Json& r : latest) {
    const std::string bucket = text_of(r, "bucket");
    red = red || bucket == "fail";
    if (!settled(bucket)) unsettled.push_back(r);
  }
  // Buckets are written in lower case by the readers above; a reader that
  // ever wrote "PASS" still settles here.
  const bool all_settled = std::all_of(latest.begin(), latest.end(),
                                       [](const Json& r) { return settled(lower(text_of(r, "bucket"))); });
  if (all_settled) return std::optional<Flight>();
  Flight f;
  f.check = text_of(unsettled.front(), "name");
  f.job = job_id(text_of(unsettled.front(), "link"));
  f.run_ids = pending_run_ids(unsettled);
  f.red = red;
  return std::optional<Flight>(std::move(f));
}

Result<std::optional<Flight>, std::string> in_flight(const PushCtx& ctx, const std::string& branch,
                                                     const std::string& head) {
  return in_flight(ctx, branch, head, std::chrono::system_clock::now());
}

}  // namespace jiv::pr_push
