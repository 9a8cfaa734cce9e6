/*
 * Reads status requests, asks GitHub for a PR's head commit and state, and answers the CI status
 * call. The repository slug is worked out from the working directory first, and without it no
 * GitHub call is made. Calls go through a counting probe wrapped around the real one, so their
 * number is known even when a read fails. Failures travel as values with a reason and end as an
 * error line with exit code 1.
 */
#include "pr_status/door/door.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "merge/gates/repo_slug.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status::cache {

using json_text::Json;

namespace {

std::optional<std::string> text_at(const Json& obj, const char* pointer) {
  auto ptr = Json::json_pointer(pointer);
  // The presence test comes first because `at` throws on a missing path.
  if (!obj.is_object() || !obj.contains(ptr) || !obj.at(ptr).is_string()) return std::nullopt;
  return obj.at(ptr).get<std::string>();
}

}  // namespace

DoorRequest read_request(const Json& request) {
  DoorRequest out;
  // Fields that are absent or of the wrong type keep their defaults, so a bad request is never
  // reported here.
  if (!request.is_object()) return out;
  if (auto cwd = text_at(request, "/cwd")) out.cwd = *cwd;
  if (auto it = request.find("pr"); it != request.end() && it->is_number_integer()) {
    // JSON integers may be stored signed or unsigned; a negative number is ignored rather than
    // wrapped into a huge one.
    if (it->is_number_unsigned())
      out.pr = it->get<std::uint64_t>();
    else if (it->get<std::int64_t>() >= 0)
      out.pr = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = request.find("refresh"); it != request.end() && it->is_boolean()) out.refresh = it->get<bool>();
  if (auto sha = text_at(request, "/sha")) {
    std::string t(text::trim(*sha, text::Blanks::Unicode));
    // A blank sha counts as none given, so "  " leaves the field unset.
    if (!t.empty()) out.sha = std::move(t);
  }
  return out;
}

Result<Json, RestReason> read_head(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                   const std::string& slug, std::uint64_t pr) {
  auto run = probe.run_gh({"api", fmt::format("repos/{}/pulls/{}", slug, pr)}, cwd);
  // Here the command could not be run at all; on the next line it ran but reported failure, and
  // its diagnostic is turned into the reason.
  if (!run) return Err(RestReason{std::move(run.error()), ""});
  if (!run->ok) return Err(rest_reason(probe, cwd, run->diagnostic));
  std::string why;
  auto doc = json_text::parse(run->out, &why);
  if (!doc) return Err(RestReason{"unparseable PR read: " + why, ""});
  auto sha = text_at(*doc, "/head/sha");
  // This also rejects an answer that is not an object, so the lookups below can rely on one.
  if (!sha || sha->empty()) return Err(RestReason{"the PR read carried no head sha", ""});
  std::string state = "UNKNOWN";
  auto word = text_at(*doc, "/state");
  // A missing state equals neither word and stays "UNKNOWN".
  if (word == std::optional<std::string>("open")) {
    state = "OPEN";
  } else if (word == std::optional<std::string>("closed")) {
    const bool merged = doc->contains("merged") && (*doc)["merged"].is_boolean() && (*doc)["merged"].get<bool>();
    // GitHub reports a merged PR as closed, so the merged flag or a merge time is needed to tell
    // the two apart.
    state = merged || text_at(*doc, "/merged_at") ? "MERGED" : "CLOSED";
  }
  Json out = Json::object();
  out["head_sha"] = *sha;
  out["state"] = state;
  // The document is moved last, after the sha and state have been copied out of it.
  out["pulls"] = std::move(*doc);
  return out;
}

HeadRead head_read(const std::filesystem::path& cwd, std::uint64_t pr) {
  auto slug = git_slug(cwd);
  if (!slug) return {};
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  auto head = read_head(probe, cwd, *slug, pr);
  HeadRead out;
  // A failed read leaves the head unset and drops its reason, but the calls it made are still
  // counted.
  if (head) out.head = std::move(*head);
  out.calls = probe.calls();
  return out;
}

std::optional<std::string> git_slug(const std::filesystem::path& cwd) { return merge_gates::origin_slug(cwd); }

}  // namespace jiv::pr_status::cache

namespace jiv::pr_status {

cache::DoorOutput status_ci(const json_text::Json& request) {
  const cache::DoorRequest req = cache::read_request(request);
  bool drop = false;
  if (request.is_object())
    if (auto it = request.find("drop_coverage"); it != request.end() && it->is_boolean()) drop = it->get<bool>();
  const std::filesystem::path cwd = req.cwd;
  auto slug = cache::git_slug(cwd);
  if (!slug) return {"", 1, "status-ci: cannot resolve the repo slug from cwd\n"};
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  auto view = read_pr(probe, cwd, *slug, req.pr_number(), std::nullopt);
  if (!view) return {"", 1, "status-ci: " + view.error().reason + "\n"};
  // A PR without a list of checks is not an error: the rows are built from an empty list and the
  // code is 0.
  json_text::Json rollup = view->contains("statusCheckRollup") && (*view)["statusCheckRollup"].is_array()
                               ? (*view)["statusCheckRollup"]
                               : json_text::Json::array();
  // The filter has to run before the rows are built, as it works on the raw check entries.
  if (drop) rollup = rows::without_coverage_statuses(rollup);
  return {rows::status_ci_rows(rollup).dump() + "\n", 0, ""};
}

}  // namespace jiv::pr_status
