#pragma once
// The machine-wide PR status cache's road: a status answered from a fresh row
// of the PR's head when there is one, computed once per key across processes
// when there is none, and the newest row served degraded while GitHub holds
// the machine in a backoff or the head cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "merge/probes/dispatch_hold.h"
#include "pr_status/door/cache_rows.h"

namespace jiv::pr_status::cache {

/// The status of PR `pr` of the checkout `cwd`: from a fresh row unless
/// `refresh`; `head`, the PR head just read, keeps a row of another head from
/// answering. Every failure of GitHub, of the files or of the computation shows
/// in the answer.
StatusAnswer cached_status(const std::string& cwd, std::optional<std::uint64_t> pr, bool refresh,
                           const std::optional<json_text::Json>& head);

/// A fresh status of the PR, stored as the row of `key` (none stored for an
/// empty key, a payload that is not an object or a secondary rate-limit
/// refusal, which is recorded in the budget ledger instead); the PR's rows of
/// other keys are removed.
StatusAnswer live_through(const std::filesystem::path& cwd, std::uint64_t pr, const std::optional<json_text::Json>& prior,
                          const std::string& slug, const std::filesystem::path& dir, const std::string& key,
                          const std::optional<json_text::Json>& pulls,
                          std::optional<gate_probes::HoldVerdict> hold);

}  // namespace jiv::pr_status::cache
