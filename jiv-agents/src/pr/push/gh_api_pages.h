#pragma once
// Every page of one GitHub REST listing, read through `gh api --paginate --slurp`
// in a repository's working directory, each run bounded so a stalled network
// read cannot hold its caller.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_push {

/// How long one `gh api` run may take.
inline constexpr std::uint64_t kGhApiLimitSecs = 60;

/// Whether `gh`'s standard error says it does not know a flag (an older `gh`
/// asked with --allow-escape-sequences), so the call is made once more without it.
bool unknown_flag(std::string_view err);

/// The pages of `path` (an array answer gives its elements, any other value one
/// page). A `gh` too old for --allow-escape-sequences is asked once more
/// without it. Errors: "gh api {path} failed: {stderr}", "gh api {path} returned
/// unparseable pages: {why}", or the runner's own text (no start, time-out).
Result<std::vector<json_text::Json>, std::string> gh_api_pages(const std::string& program,
                                                                const std::filesystem::path& cwd,
                                                                std::string_view path);

/// The same with a bound of `limit_secs` a run.
Result<std::vector<json_text::Json>, std::string> gh_api_pages_within(const std::string& program,
                                                                       const std::filesystem::path& cwd,
                                                                       std::string_view path,
                                                                       std::uint64_t limit_secs);

}  // namespace jiv::pr_push
