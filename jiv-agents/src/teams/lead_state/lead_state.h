#pragma once
// Lead manifests: the manifest of a team scope under a space's `leads`
// directory, its identity, its front-matter fields rewritten under its lock, the
// manifests of every space with the stale copies among them, and the registry
// lookups that tie a session to its lead.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::lead_state {

/// The session's row: a full session id match (any harness, or the given one);
/// for Claude or no harness, else the first claude row whose short id prefixes a
/// session id longer than 7 characters.
const state::RegistryEntry* find_by_session(const std::vector<state::RegistryEntry>& rows, std::string_view session_id,
                                            const std::optional<std::string>& harness);

/// True for spawning, ready, idle, busy, live and restarting.
bool live_status(state::AgentStatus s);

/// `<space>/leads/<scope>.md`, the scope trimmed; refused when the scope is empty
/// or holds "..", "/", "\" or NUL.
Result<std::filesystem::path, std::string> manifest_path(const std::filesystem::path& space, std::string_view scope);

/// The scope's ids split at ",", trimmed, blanks dropped, sorted by bytes with
/// duplicates kept, joined with ",".
std::string territory_key(std::string_view scope);

/// What lead-state needs of a manifest.
struct LeadManifestIdentity {
  std::optional<std::string> session;  ///< `harness_session_id`, when not empty
  std::string shape = "pass";          ///< `shape`, `pass` when empty
  bool team_on_manifest = false;       ///< a non-empty `role_scope:` line
};

/// The identity of the manifest at `path`; none when it cannot be read or is not
/// a lead manifest.
std::optional<LeadManifestIdentity> read_manifest_identity(const std::filesystem::path& path);

/// How long a rewrite waits for another writer of the same manifest.
inline constexpr std::chrono::milliseconds kManifestLockWait{10000};

/// The lock every writer of a manifest takes: the manifest's name with `.lock` added.
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest);

/// Rewrites the named fields of the scope's manifest under its `md.lock` (waiting
/// at most `lock_wait`): the first line of a key inside the front matter
/// is replaced, the other fields are inserted after the opening `---`, the body is
/// never touched. The new text is synced before it is renamed into place; a
/// manifest is never created. With `expected_session`, refuses a manifest naming
/// another session.
Result<void, std::string> set_manifest_fields(const std::filesystem::path& space, std::string_view scope,
                                              const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::optional<std::string>& expected_session,
                                              std::chrono::milliseconds lock_wait = kManifestLockWait);

/// Writes the manifest's `shape` (`pass`, `org` or `team`) and answers the word.
Result<std::string, std::string> set_manifest_shape(const std::filesystem::path& space, std::string_view scope,
                                                    std::string_view shape,
                                                    const std::optional<std::string>& expected_session);

/// A collected manifest: its path and its whole text.
struct ManifestEntry {
  std::filesystem::path path;
  std::string text;
};

/// Every readable `<space>/leads/*.md` under the spaces root, ordered by space
/// directory, then by file name; an unreadable root gives none. Lock and
/// temporary files are never collected.
std::vector<ManifestEntry> collect_lead_manifests(const std::filesystem::path& root);

/// The manifests naming a session for which another manifest carries a newer
/// `created_at` (compared as text; ties all stay, a missing one loses).
std::set<std::filesystem::path> superseded_manifests(const std::vector<ManifestEntry>& entries);

/// Per `leads` directory, the sessions its manifests name; the caller keeps it
/// for one sweep, and each directory is read at most once per cache.
using HolderCache = std::map<std::filesystem::path, std::set<std::string>>;

/// Whether a manifest of the row's own space names the row's session
/// (`harness_session_id`, else `cc_session_id`).
bool row_holds_manifest_live_team_cached(const state::RegistryEntry& row, HolderCache& cache);

}  // namespace jiv::lead_state
