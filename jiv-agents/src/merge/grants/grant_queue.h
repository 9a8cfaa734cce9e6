#pragma once
// Which open pull requests a durable merge grant authorizes now, in a rotating
// order callers take turns through, with the verdict counts of every candidate.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "merge/grants/grant_verdict.h"

namespace jiv::merge_grant {

/// "owner/repo" of a PR URL ".../owner/repo/pull/N" (query, fragment and
/// trailing "/" cut first); none when the URL does not end in a PR number.
std::optional<std::string> repo_slug_from_pr_url(std::string_view url);

/// The queue document without the manifest check and "elapsed_ms": every
/// candidate (an open, unmerged node with a grant-bearing do row) counted by
/// its verdict, the granted ones queued and rotated left by `rotate`.
json_text::Json queue_from_entries(const std::vector<json_text::Json>& rows,
                                   const std::function<claims::ClaimState(std::string_view)>& claim_of,
                                   const std::function<std::optional<std::filesystem::path>(const json_text::Json&)>& root_of,
                                   const std::function<LiveConfig(const std::filesystem::path&)>& config_of,
                                   std::uint64_t rotate, const Witness& witness);

/// The "grant-queue" document: the queue after each entry's bound manifest has
/// kept or dropped it, the counts adjusted, and the milliseconds since `start`.
json_text::Json queue_op(const Result<std::vector<json_text::Json>, std::string>& rows, std::uint64_t rotate,
                         std::chrono::steady_clock::time_point start);

}  // namespace jiv::merge_grant
