#pragma once
// Which target manifest binds a backlog node or a branch, read across the
// repository's worktrees: the live manifest of a worktree, else its newest
// archived copy. A grant stands, and an autonomous merge is refused or allowed,
// on what the deciding manifest says; a manifest that cannot be read, or two that
// bind the same node, decide nothing and say why.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::merge_grant {

/// One entry of `git worktree list --porcelain`.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> head;    ///< the commit of its "HEAD" line
  std::optional<std::string> branch;  ///< its "branch refs/heads/..." line without the prefix
  bool operator==(const WorktreeEntry&) const = default;
};

/// The entries of a porcelain listing, in listing order; lines before the first
/// "worktree" line and branch lines outside refs/heads/ are ignored.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain);

/// The paths of the entries that are existing directories, in order.
std::vector<std::string> worktree_paths(const std::vector<WorktreeEntry>& entries);

/// `git worktree list --porcelain` in `root` within this thread's git budget;
/// none when it could not start or ended by a signal (the kill at the budget's
/// end included). A non-zero exit is an answer.
std::optional<bounded_cmd::Output> git_cmd(const std::filesystem::path& root);

/// What is kept of one target manifest.
struct BoundManifestRead {
  std::filesystem::path path;
  std::optional<std::string> graph_node_id;
  std::optional<std::string> auto_merge_source;
  std::optional<std::string> harness_session_id;
  bool live = false;  ///< the live manifest, else an archived copy
  /// True only for the exact value true; none when the key is absent.
  std::optional<bool> auto_merge_approved;
  bool operator==(const BoundManifestRead&) const = default;
};

/// The four keys of a manifest's text. Never fails.
BoundManifestRead parse_bound_content(std::string_view text, const std::filesystem::path& path, bool live);

/// No manifest, a manifest, or why the one that is there could not be read.
struct ManifestRead {
  enum class Kind { none, found, unreadable } kind = Kind::none;
  BoundManifestRead manifest;
  std::string error;
};

/// Manifests larger than this are unreadable: a run's manifest is a page of front matter.
inline constexpr std::size_t kManifestCap = 1024 * 1024;

/// The manifest bound to one worktree: its live manifest, else the greatest
/// archived copy by path order.
ManifestRead read_bound_manifest(const std::filesystem::path& worktree);

/// What the manifests of all worktrees say about one node.
struct BoundPosture {
  enum class Kind { Unbound, Approves, Refuses, UnreadableOrAmbiguous } kind = Kind::Unbound;
  BoundManifestRead manifest;  ///< the deciding manifest (Approves, Refuses)
  std::string reason;          ///< why nothing decides (UnreadableOrAmbiguous)
};

/// The decision over the manifests that bind `node_id` (live and archived, in
/// listing order) and the read errors met on the way.
BoundPosture bound_node_posture(std::string_view node_id, const std::vector<BoundManifestRead>& live,
                                const std::vector<BoundManifestRead>& archived,
                                const std::vector<std::string>& errors);

/// Which manifest of the repository's worktrees binds `node_id`, and what it says.
BoundPosture bound_fold(const std::filesystem::path& root, std::string_view node_id);

/// The manifest of the first worktree that has `branch` checked out; none
/// without a branch (git is then not run) or when no worktree has it.
ManifestRead branch_bound_manifest(const std::filesystem::path& root, const std::optional<std::string>& branch);

/// Writes "manifest_path", "bound_session", "manifest_state" and
/// "auto_merge_source" into `object` (a key already there keeps its place).
void write_provenance(nlohmann::ordered_json& object, const BoundManifestRead& manifest);

}  // namespace jiv::merge_grant
