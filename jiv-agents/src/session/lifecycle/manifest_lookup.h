#pragma once
// Target-state manifests record the harness session that owns a worktree; one
// lies in a worktree's `.jiv`, or in the repository's space directory (the
// main worktree's) or its `worktrees/<name>` (a linked one). Looking one up by
// session id, and the `manifest-for-session` verb over it.

#include <filesystem>
#include <optional>
#include <span>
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
  /// The manifest the lookup found, canonical when it can be; empty from a parse.
  std::string manifest_file{};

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

/// The identity lines of the whole manifest, read as the manifest fields are
/// (lines inside a multi-line quoted `input` carry none); of each key the first
/// value that is neither empty nor "null" wins.
ManifestIdentity parse_manifest_identity(std::string_view text);

/// Searches the worktrees of the repository around `dir` (the main one first),
/// each through its space directory and then its `.jiv`, and last `dir` itself
/// when it is no worktree, for a manifest that records `session_id`; `owner_cwd`
/// is the worktree when the manifest names none. Fails when the worktrees
/// cannot be listed.
Result<std::optional<ManifestIdentity>, LookupError> find_manifest_in(const std::filesystem::path& dir,
                                                                      std::string_view session_id);

/// The worktree paths `git -C <dir> worktree list --porcelain` lists, in its
/// order, bare entries left out; fails when git fails or answers non-UTF-8.
Result<std::vector<std::filesystem::path>, LookupError> git_worktree_paths(const std::filesystem::path& dir);

/// True when both name the same place: canonical forms equal, else (either not
/// canonicalisable) the paths as given equal by components.
bool paths_eq(const std::filesystem::path& a, const std::filesystem::path& b);

/// `find_manifest_in` from the current directory.
Result<std::optional<ManifestIdentity>, LookupError> find_manifest_for_session(std::string_view session_id);

/// The `manifest-for-session` verb, given the words after it: prints the found
/// manifest; 0 found, 1 none matches, 2 usage or lookup failure.
int run_manifest_for_session(std::span<const std::string> words);

}  // namespace jiv::manifest_lookup
