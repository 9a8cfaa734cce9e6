#pragma once
// Why CI is red on a PR, in one call: the failing checks, one job's log
// fetched, kept in the repository's `.jiv/last-ci.log`, and its tail (or all of it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "github/facts/gh_probe.h"
#include "pr_status/door/door.h"

namespace jiv::pr_status::logs {

/// The "status-logs" operation: the request {cwd, pr, job, lines, full} read,
/// the repository, PR and repository root resolved.
cache::DoorOutput run_logs_door(const json_text::Json& request);

/// The work of the operation, on inputs already resolved.
cache::DoorOutput run_logs_with(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                const std::string& slug, std::uint64_t pr, const std::optional<std::string>& job,
                                std::uint64_t lines, bool full, const std::filesystem::path& root);

}  // namespace jiv::pr_status::logs
