#pragma once
// After each successful `git commit`, tells the agent how much of its plan's
// diff budget the branch has used since it left the main line. Never blocks,
// and prints nothing when there is nothing to say.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::diff_budget {

/// The `diff-budget` hook verb: reads the payload on standard input; always 0.
int run();

/// `git <args>` in `dir`, its trimmed output; empty on any failure or once
/// `deadline` passes (the child is killed then).
std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    std::chrono::steady_clock::time_point deadline);

/// The context sentence for the totals, the budget and the branch.
std::string build_message(uint64_t added, uint64_t removed, uint32_t budget, std::string_view branch);

/// Whether the command runs `git commit` (not `git commit-tree` and the like).
bool runs_git_commit(std::string_view command);

/// The plan's budget named by the directory's target-state manifest; nothing
/// when no manifest, plan or usable `diff_budget:` line gives one.
std::optional<uint32_t> plan_budget(const std::filesystem::path& dir);

}  // namespace jiv::diff_budget
