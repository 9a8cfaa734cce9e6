/*
 * Finds open backlog nodes whose pull request has already merged, in two passes over the same node
 * list. The first settles nodes that carry pull-request references from the cached merged and open
 * listings, and falls back to the injected query for a reference that neither listing answers. The
 * second groups nodes without references by repository and looks for their ids in the head branch
 * names of merged pull requests, under a time budget. A read that fails becomes an UNKNOWN record
 * instead of ending the scan.
 */
#include "backlog/drift_scan/merge_drift.h"

#include <algorithm>
#include <cstdio>

#include "backlog/drift_scan/internal/row_text.h"
#include "backlog/merge_state/merge_evidence.h"
#include "backlog/ready/row_helpers.h"
#include "base/regex/regex_engine.h"
#include "backlog/pr_url/pr_url.h"

namespace jiv::backlog::drift_scan {

namespace fs = std::filesystem;
using detail::is_dir;
using detail::str_of;
namespace ms = merge_state;

namespace {

// Tested only between repository groups, so one slow listing can run past it. The stderr notice
// spells out 60s and has to change with this value.
constexpr std::chrono::seconds kReverseBudget{60};
// Used only when the caller passes no listing cache; rows_for is given no limit from here.
constexpr std::size_t kMergedLimit = 100;

// A row that is not an object or lacks the key is passed on as a null pointer, which keeps at()
// from throwing.
std::optional<std::string> nonempty_str(const Json& row, const char* key) {
  return ms::str_field(row.is_object() && row.contains(key) ? &row.at(key) : nullptr);
}

// Fills only what comes from the node itself; the caller must still set the state.
MergeDriftRecord record_for(const Json& node, std::string id) {
  MergeDriftRecord r;
  r.node_id = std::move(id);
  r.plan_path = nonempty_str(node, "plan_path");
  r.session_id = nonempty_str(node, "session_id");
  return r;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& i : ids) out += (out.empty() ? "" : " ") + i;
  return out;
}

}  // namespace

Result<ms::PrMergeState, PrReadError> query_seam(std::int64_t pr, const std::optional<std::string>& repo,
                                                 const std::optional<fs::path>& cwd, bool include_files) {
  return ms::query_pr_merge_state(pr, repo, cwd, include_files);
}

std::vector<MergeDriftRecord> scan_merge_drift(const std::vector<Json>& nodes,
                                               const std::optional<std::set<std::string>>& only,
                                               ListingCache* listing, const QuerySeam& query, const Clock& now) {
  // Collects nodes named as the successor in a supersession that has no verified_at yet. They
  // bypass the listings below and go to the query, which can also supply merge_sha and the changed
  // files; a listing answer leaves those empty.
  std::set<std::string> pending;
  for (const auto& n : nodes) {
    auto sup = n.is_object() ? n.find("supersession") : n.end();
    if (sup != n.end() && sup->is_object() && !sup->contains("verified_at"))
      if (auto by = str_of(n, "superseded_by")) pending.insert(*by);
  }

  std::vector<MergeDriftRecord> out;
  for (const auto& node : nodes) {
    auto id = str_of(node, "id");
    // Nodes without a string id, outside the requested set or no longer open produce no record.
    if (!id || (only && !only->count(*id)) || !backlog_ready::node_is_open(node)) continue;
    auto refs = merge_evidence::node_pr_refs(node);
    if (refs.empty()) continue;
    // Stays unset when the cwd is missing, empty or not a directory. The listings are then not
    // consulted, and only a reference whose url yields a repository can be queried.
    std::optional<fs::path> dir;
    if (auto cwd = str_of(node, "cwd"); cwd && !cwd->empty()) {
      fs::path d = effective_reconcile_cwd(*cwd, str_of(node, "project"));
      if (is_dir(d)) dir = d;
    }
    Rows merged_rows, open_rows;
    // A listing that fails leaves its rows empty, so the reference falls through to the query and
    // is not reported as an error here.
    if (listing && dir && !pending.count(*id)) {
      if (auto m = listing->rows_for("merged", *dir)) merged_rows = std::move(*m);
      if (auto o = listing->rows_for("open", *dir)) open_rows = std::move(*o);
    }
    std::optional<ms::PrMergeState> found;
    std::optional<MergeDriftRecord> failure;
    // The first merged reference wins and ends the loop, even after an earlier failure. If #10
    // cannot be read and #12 is merged, the node gets a MERGED record for #12 and the failure is
    // dropped.
    for (const auto& ref : refs) {
      auto slug = pr_link::repo_slug_from_url(ref.url);
      if (auto row = listing_answer(merged_rows, ref.number, slug)) {
        ms::PrMergeState st;
        st.state = "MERGED";
        st.url = ms::str_field(row->contains("url") ? &row->at("url") : nullptr);
        st.merged_at = ms::str_field(row->contains("mergedAt") ? &row->at("mergedAt") : nullptr);
        st.pr = ref.number;
        found = std::move(st);
        break;
      }
      // Being listed as open already proves it unmerged, which saves a query.
      if (listing_answer(open_rows, ref.number, slug)) continue;
      if (!slug && !dir) {
        if (!failure) {
          failure = record_for(node, *id);
          failure->error = "PR #" + std::to_string(ref.number) +
                           ": no repo context (pr_url unparseable and cwd unset); refusing to query to avoid a "
                           "wrong-repo match";
          failure->kind = "repository_context";
        }
        continue;
      }
      auto got = query(ref.number, slug, dir, true);
      if (!got) {
        // Only the first failure is kept, since a node yields at most one record.
        if (!failure) {
          failure = record_for(node, *id);
          failure->error = got.error().message;
          failure->kind = got.error().kind;
          failure->remedy = PrReadError::remedy_for(got.error(), ref.number, slug);
        }
        continue;
      }
      if (got->state == "MERGED") {
        found = std::move(*got);
        break;
      }
    }
    // A node whose references were all read and found unmerged reaches neither branch and adds
    // nothing.
    if (found) {
      MergeDriftRecord r = record_for(node, *id);
      r.state = "MERGED";
      r.pr_number = found->pr;
      r.pr_url = found->url;
      r.merged_at = found->merged_at;
      r.merge_sha = found->merge_sha;
      r.changed_files = found->files;
      r.files_truncated = found->files_truncated;
      if (dir) r.cwd = dir->string();
      out.push_back(std::move(r));
    } else if (failure) {
      failure->state = "UNKNOWN";
      failure->pr_number = refs.front().number;
      failure->pr_url = refs.front().url;
      if (dir) failure->cwd = dir->string();
      out.push_back(std::move(*failure));
    }
  }

  // Stands in for the cache's repository keys when no cache was passed.
  RepoKeyMemo local;
  RepoGrouping g = group_refless_by_repo(nodes, only, listing ? listing->repo_keys() : local, false);
  if (!g.unresolved.empty())
    std::fprintf(stderr,
                 "reverse-map: skipped %zu ref-less node(s) with missing or non-checkout cwd: %s (heal with: jiv "
                 "backlog update <id> --project <p> --cwd <path>)\n",
                 g.unresolved.size(), joined(g.unresolved).c_str());
  // Set after the reference pass and the grouping, so their time is not charged to the budget.
  const auto deadline = now() + kReverseBudget;
  for (std::size_t gi = 0; gi < g.groups.size(); ++gi) {
    if (now() >= deadline) {
      std::vector<std::string> deferred;
      // Starts at the current group because it has not been listed yet: stopping at index 2 of 4
      // defers groups 2 and 3. Records already collected are still returned.
      for (std::size_t k = gi; k < g.groups.size(); ++k)
        for (auto pos : g.groups[k].second) deferred.push_back(nodes[pos]["id"].get<std::string>());
      std::fprintf(stderr,
                   "reverse-map: stopped at its 60s budget (gh is slow or degraded); deferred %zu node(s) to a later "
                   "sweep: %s\n",
                   deferred.size(), joined(deferred).c_str());
      break;
    }
    const auto& positions = g.groups[gi].second;
    if (positions.empty()) continue;
    // One listing serves the whole group, read from its first node's directory.
    const std::string first_id = nodes[positions.front()]["id"].get<std::string>();
    const fs::path dir = g.cwd_by_id.at(first_id);
    auto rows = listing ? listing->rows_for("merged", dir) : list_merged_pr_branches(dir, kMergedLimit);
    for (auto pos : positions) {
      const Json& node = nodes[pos];
      const std::string id = node["id"].get<std::string>();
      MergeDriftRecord r = record_for(node, id);
      r.cwd = g.cwd_by_id.at(id).string();
      // The shared listing failed, so every node in the group gets its own UNKNOWN record.
      if (!rows) {
        r.state = "UNKNOWN";
        r.error = "reverse-map gh query failed: " + rows.error().message;
        r.kind = rows.error().kind;
        out.push_back(std::move(r));
        continue;
      }
      // The id is quoted to match literally and must be bounded by a slash, a hyphen or an end of
      // the name. For id ab-1, feature/ab-1-fix matches but feature/ab-12 does not.
      auto re = regex::Regex::compile("(^|[/-])" + regex::quote(id) + "([/-]|$)");
      if (!re) continue;
      std::vector<const Json*> matches;
      for (const auto& row : *rows) {
        auto head = nonempty_str(row, "headRefName");
        if (!head) continue;
        auto hit = re->search(*head);
        if (hit && *hit) matches.push_back(&row);
      }
      if (matches.empty()) continue;
      std::vector<std::int64_t> numbers;
      for (const Json* m : matches)
        if (auto n = json_text::i64_member(*m, "number")) numbers.push_back(*n);
      // unique removes only adjacent duplicates, hence the sort. Numbers 7, 7 reduce to one merged
      // pull request, while 7, 5, 7 reduce to 5, 7 and count as ambiguous.
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
      // Also taken when no matching row had a readable number; pr_number is then 0.
      if (numbers.size() <= 1) {
        const Json& m = *matches.front();
        r.state = "MERGED";
        r.pr_number = json_text::i64_member(m, "number").value_or(0);
        r.pr_url = str_of(m, "url");
        r.merged_at = nonempty_str(m, "mergedAt");
      } else {
        std::string list;
        for (auto n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
        r.state = "UNKNOWN";
        r.error = "reverse-map ambiguous: " + list + " both match branch id " + id;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace jiv::backlog::drift_scan
