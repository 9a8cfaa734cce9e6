/*
 * Folds the clean-up events of the agents journal into one request per id and works out which
 * directories a sweep may take as roots. The scan walks the journal text line by line, turns a
 * request event into a struct, and merges repeats of an id in journal order; endings go to a
 * separate set. The repository list and the sweep roots both build on a fresh scan, so nothing is
 * cached between calls. Input that cannot be read is skipped without a report.
 */
#include "merge/reap/merge_reap.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::merge_reap {

using json_text::Json;

namespace {

constexpr const char* kRequested = "merge_cleanup_requested";

// An empty string counts as absent, so fold_request can still fill the field: `"branch": ""` gives
// nullopt and a later "feat/a" is taken.
std::optional<std::string> nonempty_text(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> texts(const Json& data, const char* key) {
  std::vector<std::string> out;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::int64_t> stamp(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  auto secs = time_text::parse_rfc3339_unix(it->get_ref<const std::string&>());
  // The bound is checked before the cast: a larger value would turn negative and then win every
  // minimum in fold_request.
  if (!secs || *secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*secs);
}

// A request event's fields; none when it names no repository text or no PR
// that fits a signed 64-bit integer (a float such as 12.0 is not one).
std::optional<MergeCleanupRequest> request_of(const std::string& id, const Json& data) {
  auto repo = data.find("repo");
  auto pr = data.find("pr");
  if (repo == data.end() || !repo->is_string() || pr == data.end() || !pr->is_number_integer()) return std::nullopt;
  // nlohmann holds integers above INT64_MAX as unsigned, and reading one as int64_t would wrap.
  // Negative numbers pass this check.
  if (pr->is_number_unsigned() && pr->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  MergeCleanupRequest r;
  r.request_id = id;
  r.repo = repo->get<std::string>();
  r.pr = pr->get<std::int64_t>();
  // An unreadable `ts` becomes 0, but an unreadable `merged_at` stays empty, so it cannot displace
  // a real merge time in the fold.
  r.ts = stamp(data, "ts").value_or(0);
  r.merged_at = stamp(data, "merged_at");
  r.branch = nonempty_text(data, "branch");
  r.worktree = nonempty_text(data, "worktree");
  r.node_ids = texts(data, "node_ids");
  r.candidate_row_names = texts(data, "candidate_row_names");
  r.session_id = nonempty_text(data, "session_id");
  r.harness = nonempty_text(data, "harness");
  return r;
}

}  // namespace

// The first event wins for request_id, pr and candidate_row_names, which are left as they are
// here.
MergeCleanupRequest fold_request(MergeCleanupRequest e, const MergeCleanupRequest& n) {
  // Ids keep their first-seen order: a, b folded with b, c gives a, b, c.
  for (const auto& id : n.node_ids)
    if (std::find(e.node_ids.begin(), e.node_ids.end(), id) == e.node_ids.end()) e.node_ids.push_back(id);
  if (e.repo.empty()) e.repo = n.repo;
  // The pairs hold pointers, so the copies made by the loop still write into `e`.
  for (auto [mine, theirs] : {std::pair{&e.worktree, &n.worktree}, std::pair{&e.branch, &n.branch},
                              std::pair{&e.session_id, &n.session_id}, std::pair{&e.harness, &n.harness}})
    if (!*mine) *mine = *theirs;
  if (n.merged_at && (!e.merged_at || *n.merged_at < *e.merged_at)) e.merged_at = n.merged_at;
  // An unreadable stamp reads as 0 and so pins the request at the epoch.
  e.ts = std::min(e.ts, n.ts);
  return e;
}

MergeCleanupScan scan_merge_cleanup_events(const std::filesystem::path& agents_home) {
  MergeCleanupScan out;
  const std::string text =
      event_store::journal_text(agents_home / "events.jsonl", {kRequested, "merge_cleanup_completed",
                                                               "merge_cleanup_refused", "merge_cleanup_expired"});
  // The views point into `text`, which has to outlive the loop.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline ends the loop here; npos + 1 would wrap to 0 and yield the
    // same line forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A cheap filter ahead of the JSON parse. It matches anywhere in the line, so the type is
    // still compared below.
    if (line.find("\"merge_cleanup_") == std::string_view::npos) continue;
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    auto type = doc->find("type");
    auto data = doc->find("data");
    if (type == doc->end() || !type->is_string() || data == doc->end() || !data->is_object()) continue;
    auto id = data->find("request_id");
    if (id == data->end() || !id->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    const std::string& rid = id->get_ref<const std::string&>();
    if (t == "merge_cleanup_completed" || t == "merge_cleanup_refused" || t == "merge_cleanup_expired") {
      // An ending is recorded even when no request with its id was seen.
      out.closed.insert(rid);
      continue;
    }
    if (t != kRequested) continue;
    auto request = request_of(rid, *data);
    if (!request) continue;
    if (auto it = out.requests.find(rid); it != out.requests.end())
      it->second = fold_request(std::move(it->second), *request);
    else
      out.requests.emplace(rid, std::move(*request));
  }
  return out;
}

std::vector<std::string> merge_cleanup_request_repos(const std::filesystem::path& agents_home) {
  std::set<std::string> repos;
  for (const auto& [id, r] : scan_merge_cleanup_events(agents_home).requests) repos.insert(r.repo);
  return {repos.begin(), repos.end()};
}

std::vector<std::filesystem::path> merge_cleanup_sweep_roots(const std::filesystem::path& agents_home) {
  std::vector<std::filesystem::path> out;
  for (const auto& repo : merge_cleanup_request_repos(agents_home)) {
    // A request's repository is any text a journal line carried, and the sweep
    // removes worktrees and branches under its roots: only a main checkout
    // that is exactly what it names becomes one.
    std::error_code ec;
    const std::filesystem::path dir(repo);
    // With `ec` passed, a failing lookup reads as "not a directory" instead of throwing.
    if (repo.empty() || !dir.is_absolute() || !std::filesystem::is_directory(dir, ec)) continue;
    const auto canon = std::filesystem::canonical(dir, ec);
    if (ec) continue;
    const auto root = paths::canonical_repo_root(canon);
    // A subdirectory or a linked worktree resolves to a root other than itself and is dropped
    // here.
    if (!root || *root != canon) continue;
    out.push_back(canon);
  }
  // The names came sorted as written; a symlinked one may resolve to a path that sorts elsewhere.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace jiv::merge_reap
