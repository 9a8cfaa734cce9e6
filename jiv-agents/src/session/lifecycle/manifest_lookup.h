#pragma once
// Target-state manifests (`.jiv/target-state.md` of a worktree) record the
// harness session that owns the worktree; looking one up by session id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::manifest_lookup {

/// The identity a manifest records: texts, empty when absent or "null".
struct ManifestIdentity {
  std::string harness;
  std::string harness_session_id;
  std::string claude_session_id;
  std::string codex_thread_id;
  std::string owner_cwd;
  std::string jiv_id;

  /// True when `session_id` (trimmed) equals one of the trimmed session ids.
  bool matches(std::string_view session_id) const;
  /// The first non-empty of `harness_session_id`, `claude_session_id`, `codex_thread_id`.
  std::string transcript_key() const;
};

/// Why the manifests could not be searched.
struct LookupError {
  std::string text;

  std::string message() const { return text; }
};

/// The identity lines of a manifest: "key: value", the first occurrence of a key
/// winning, values trimmed of white space and then of surrounding double quotes.
ManifestIdentity parse_manifest_identity(std::string_view text);

/// Searches `dir` and every git worktree of its repository for a manifest that
/// records `session_id`; `owner_cwd` is the worktree when the manifest names none.
Result<std::optional<ManifestIdentity>, LookupError> find_manifest_in(const std::filesystem::path& dir,
                                                                      std::string_view session_id);

/// The worktree paths `git -C <dir> worktree list --porcelain` lists, in its order.
Result<std::vector<std::filesystem::path>, LookupError> git_worktree_paths(const std::filesystem::path& dir);

/// True when both name the same place: canonical forms equal, else components equal.
bool paths_eq(const std::filesystem::path& a, const std::filesystem::path& b);

/// `find_manifest_in` from the current directory.
Result<std::optional<ManifestIdentity>, LookupError> find_manifest_for_session(std::string_view session_id);

}  // namespace jiv::manifest_lookup
