#pragma once
// Merge authority as the stop decision reads it: the command an attended operator
// runs to grant merge authority for one PR head, the subject such a grant is
// recorded under and the one decision text the gate takes as a grant. The merge
// slot of a base branch is in merge/authority/slot.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::merge_grant {

/// The one decision text the merge gate reads as a head-bound grant.
inline constexpr std::string_view kHeadGrantPhrase = "merge authorized for this head";

/// True when a decision's text grants the merge of the head it names.
inline bool is_head_grant_decision(std::string_view decision) { return decision == kHeadGrantPhrase; }

/// The parts of a head-bound grant's subject "merge-grant:{slug}#{pr}@{head}".
struct HeadGrantSubject {
  std::string slug;
  std::int64_t pr = 0;
  std::string head;  ///< 40 hexadecimal characters, their case kept
  bool operator==(const HeadGrantSubject&) const = default;
};

/// The slug, PR (above 0) and head a grant subject names; none for any other text.
std::optional<HeadGrantSubject> parse_head_grant_subject(std::string_view subject);

/// "jiv backlog decide 'merge-grant:{slug}#{pr}@{head}' 'merge authorized for this head' --authority operator".
std::string attended_grant_command(std::string_view slug, std::int64_t pr, std::string_view head);

/// One entry of `git worktree list --porcelain`.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> head;    ///< the commit of its "HEAD" line
  std::optional<std::string> branch;  ///< its "branch" line without "refs/heads/"
  bool operator==(const WorktreeEntry&) const = default;
};
/// The entries of a porcelain listing, in listing order.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain);

/// The target manifest bound to a worktree, as far as it is read.
struct BoundManifest {
  std::string path;
  std::optional<std::string> harness_session_id;
  bool live = false;  ///< the live manifest, else the newest archived one
  std::optional<bool> auto_merge_approved;
  std::optional<std::string> auto_merge_source;
};
/// No bound manifest, a manifest, or why it could not be read. Bound manifests
/// are not read yet: every worktree has none.
struct ManifestRead {
  enum class Kind { none, found, unreadable } kind = Kind::none;
  BoundManifest manifest;
  std::string error;
};
ManifestRead read_bound_manifest(const std::filesystem::path& worktree);

/// The durable merge grant's door: one operation and its request, one JSON text.
/// Merge grants are not built yet, so every operation answers an unknown state.
std::string run_op(std::string_view op, const std::string& request_json);

}  // namespace jiv::merge_grant
