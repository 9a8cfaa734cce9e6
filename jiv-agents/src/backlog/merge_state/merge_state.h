#pragma once
// What the backlog reads of one pull request: its merge state through GitHub's
// REST answer (with its changed files on demand, remembered once merged, since a
// merged pull request never changes again) and its closure context through
// `gh pr view`. Every failure is a PrReadError.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/merge_state/pr_read_error.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::merge_state {

using json_text::Json;

/// The label every GitHub read of the backlog runs under.
inline constexpr std::string_view kReadLabel = "backlog-evidence";
/// The one sentence of a read that has no owner/repo to ask about.
inline constexpr std::string_view kNoRepo = "could not resolve owner/repo from the checkout";

struct PrMergeState {
  std::string state;  ///< "OPEN", "CLOSED" or "MERGED"
  std::vector<std::string> files;
  std::optional<std::string> url;
  std::optional<std::string> merged_at;
  std::optional<std::string> merge_sha;
  std::int64_t pr = 0;
  bool files_truncated = false;
};

struct ClosureContext {
  std::string body;
  std::string state;  ///< as gh reports it; "UNKNOWN" when absent
  std::vector<std::string> files;
  std::optional<std::string> url;
};

/// A state word as GitHub's REST answers compare it: ASCII letters upper-cased.
std::string upper_ascii(std::string s);

/// A copy of the value when it is a non-empty string.
std::optional<std::string> str_field(const Json* value);

/// The owner/repo to read in: the given one, else the checkout's; a slug that
/// could name another endpoint counts as none.
Result<std::string, PrReadError> read_slug(const std::optional<std::string>& repo,
                                           const std::optional<std::filesystem::path>& cwd);

/// `gh api --allow-escape-sequences <path>` in `cwd`, bounded to 30 s.
Result<Json, PrReadError> gh_api_json(std::string_view path, const std::filesystem::path& cwd);

/// The merge state of pull request `pr`; `cwd` none means ".".
Result<PrMergeState, PrReadError> query_pr_merge_state(std::int64_t pr, const std::optional<std::string>& repo,
                                                       const std::optional<std::filesystem::path>& cwd,
                                                       bool include_files);

/// Every changed file of pull request `pr`, page by page up to GitHub's
/// 3,000-file cap, which fails as incomplete evidence.
Result<std::vector<std::string>, PrReadError> read_files(std::int64_t pr, const std::optional<std::string>& repo,
                                                         const std::filesystem::path& cwd);

/// Body, state, changed files and URL of pull request `pr`, read with `gh pr
/// view` in the process's directory, bounded to 30 s.
Result<ClosureContext, PrReadError> fetch_pr_closure_context(std::int64_t pr, const std::optional<std::string>& repo);

}  // namespace jiv::backlog::merge_state
