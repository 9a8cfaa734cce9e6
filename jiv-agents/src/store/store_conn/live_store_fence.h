#pragma once
// Keeps development builds off the operator's live stores. Every opener of a
// store asks first; a refusal text is returned as the opener's own error.
//
// The live root is `.jiv` under the home directory from the password database,
// not HOME, so a test run with a temporary HOME is still fenced off.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::live_store_fence {

/// The refusal text when `store` must not be opened by this build, else nothing. Never fails.
std::optional<std::string> refuse_worktree_build_on_operator_store(const std::filesystem::path& store);

/// Canonical form of `p` tolerating a missing tail (existing ancestor canonical, missing names re-appended).
std::filesystem::path canonical_or_self(const std::filesystem::path& p);

/// What the fence decides from; `refuse_worktree_build_on_operator_store` fills it from the process.
struct FenceInputs {
  std::optional<std::filesystem::path> passwd_home;  ///< the password-database home
  bool build_tool_launch = false;                    ///< CARGO_MANIFEST_DIR present
  std::optional<std::filesystem::path> executable;   ///< canonical path of the running program
};

/// The fence's decision for `store` given explicit inputs.
std::optional<std::string> refusal_for(const std::filesystem::path& store, const FenceInputs& in);

}  // namespace jiv::live_store_fence
