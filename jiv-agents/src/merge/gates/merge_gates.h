#pragma once
// The merge gates a decision walks beside its probes: coverage, the stub
// manifest, plan fidelity and file overlap (the visual-approval gate, which
// files a question page, lives in merge/visual). Every gate turns each failure of what it reads
// into a pass with a "pr-merge: " breadcrumb or into a blocker, by its own rule
// of failing open or closed; none raises.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/probes.h"

namespace jiv::merge_gates {

/// A pass (with the override note the coverage verb gave, if any) or a blocker.
using CoverageAnswer = authorized_merge::CoverageGate;

/// One "pr-merge: {text}" line on stderr; a failed write is ignored.
void breadcrumb(std::string_view text);

/// Whether a path is code rather than documentation (".md" names and "docs/"
/// paths, after trimming and one leading "./", case-sensitive).
bool is_code_path(std::string_view path);

/// The PR number of the first "/pull/N" of a URL text (one leading "+"); none
/// without one or when anything but digits follows up to the next "/".
std::optional<std::uint64_t> pull_number_from_url(std::string_view url);

/// Runs `jiv do pr coverage-check N --recompute`: exit 0 passes (with its
/// "override: " note), 3 and 5 hold, anything else is unknown. A pass also needs
/// the journal to show a review that is not the PR author's own.
CoverageAnswer coverage_gate(const authorized_merge::Probes& probes, const std::filesystem::path& cwd,
                             std::uint64_t pr);

/// The PR's files, with the previous names of moved files; none when unreadable.
std::optional<std::vector<std::string>> pr_file_paths(const authorized_merge::Probes& probes,
                                                      const std::filesystem::path& cwd, std::uint64_t pr);

/// The PR's (base ref, head ref); none when either is unreadable or empty.
std::optional<std::pair<std::string, std::string>> pr_base_head_refs(const authorized_merge::Probes& probes,
                                                                     const std::filesystem::path& cwd,
                                                                     std::uint64_t pr);

/// The paths changed on `base` since it parted from `head`, with previous names;
/// none when unreadable, truncated or at 300 names or more.
std::optional<std::vector<std::string>> base_move_paths_between(const authorized_merge::Probes& probes,
                                                                const std::filesystem::path& cwd,
                                                                const std::string& base, const std::string& head);

/// Holds a PR whose base moved under code files it also changes, while the
/// repository has live lane slots.
std::optional<authorized_merge::Blocker> overlap_blocker(const authorized_merge::Probes& probes,
                                                         const std::filesystem::path& cwd, std::uint64_t pr);

/// The plan path the worktree's ledger records for the PR, as stored.
std::optional<std::string> ledger_plan_path(const std::filesystem::path& cwd, std::uint64_t pr);

/// Refuses a code PR whose plan's fidelity check refuses it; fails open.
std::optional<authorized_merge::Blocker> plan_fidelity_blocker(const authorized_merge::Probes& probes,
                                                               const std::filesystem::path& cwd, std::uint64_t pr);

/// Holds the PR of a contract dependent whose stub manifest under `root`/.jiv
/// is unreconciled or unreadable.
std::optional<authorized_merge::Blocker> stub_manifest_gate(const std::filesystem::path& root,
                                                            const std::vector<json_text::Json>& rows, std::uint64_t pr);

}  // namespace jiv::merge_gates
