#pragma once
// A repository's open and recently merged pull requests, listed once through
// GitHub's REST answer and shaped as `gh pr list` rows, and the listings of one
// reconcile pass kept per kind and repository, failures included.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/drift_scan/grouping.h"
#include "backlog/merge_state/pr_read_error.h"
#include "base/result/result.h"

namespace jiv::backlog::drift_scan {

using merge_state::PrReadError;
using Rows = std::vector<Json>;

/// Every page of `repos/{slug}/pulls?state={state}` up to `max_pages`; empty
/// without gh on PATH. A row is "MERGED" when `merged` is true or `merged_at`
/// is a non-empty text: list answers carry `merged_at` and no `merged`.
Result<Rows, PrReadError> rest_pr_rows(const std::filesystem::path& cwd, std::string_view state, int max_pages);

/// The open pull requests; more than 100 refuse a unique binding.
Result<Rows, PrReadError> list_open_pr_branches(const std::filesystem::path& cwd);

/// The first `limit` merged among the first 100 closed pull requests.
Result<Rows, PrReadError> list_merged_pr_branches(const std::filesystem::path& cwd, std::size_t limit);

/// One pass's listings ("open" or "merged") by repository key; each is read at
/// most once, a failed one is not read again.
class ListingCache {
 public:
  Result<Rows, PrReadError> rows_for(std::string_view kind, const std::filesystem::path& cwd);
  RepoKeyMemo& repo_keys() { return repo_keys_; }

 private:
  RepoKeyMemo repo_keys_;
  std::map<std::pair<std::string, std::string>, Rows> rows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
};

/// The first row numbered `number` whose URL names `repo` (ASCII case ignored)
/// or names no repository.
std::optional<Json> listing_answer(const Rows& rows, std::int64_t number, const std::optional<std::string>& repo);

}  // namespace jiv::backlog::drift_scan
