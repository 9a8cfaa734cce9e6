#pragma once
// Where things live: the agents home and the files in it, small path helpers,
// working-tree and canonical repository roots, and the per-repository space
// directories that hold per-project state outside the checkout.
//
// Nothing here reports an error: every failure reduces to an empty result or to
// a stated fallback, and every call reads the environment afresh.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::paths {

namespace fs = std::filesystem;

/// The agents supervisor's directory: socket, lock, legacy registry, journal, hook spool.
/// The path is kept exactly as given or found (maybe relative, never canonicalised).
class AgentsHome {
 public:
  /// `JIV_AGENTS_HOME` verbatim when present (even empty), else `home_fallback()`.
  static AgentsHome from_env();
  /// The same home as `from_env`, as an optional; it is always present.
  static std::optional<AgentsHome> from_env_opt();
  /// `$HOME/.jiv/agents` (./.jiv/agents without HOME), ignoring `JIV_AGENTS_HOME`.
  static AgentsHome home_fallback();
  /// An agents home wrapping a copy of `path`.
  static AgentsHome at(fs::path path);
  /// The shared root: the default home computed from HOME, whatever `JIV_AGENTS_HOME` says.
  static AgentsHome ambient_shared_root();
  /// `registry.json` in `JIV_AGENTS_HOME` when that is present, else in the shared root.
  static fs::path shared_registry_json();

  /// The home directory itself.
  const fs::path& path() const { return path_; }
  /// `supervisor.sock` in the home.
  fs::path supervisor_sock() const;
  /// `supervisor.sock.lock` in the home (the daemon's pid and start time).
  fs::path supervisor_sock_lock() const;
  /// `registry.json` in the home (legacy registry).
  fs::path registry_json() const;
  /// `events.jsonl` in the home.
  fs::path events_jsonl() const;
  /// `agent-hooks/spool.jsonl` in the home.
  fs::path agent_hooks_spool() const;

 private:
  explicit AgentsHome(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

/// The supervisor lock file's record: the holder's pid and, when written, its start time.
struct LockHolder {
  uint32_t pid = 0;                    ///< holder's process id
  std::optional<uint64_t> start_time;  ///< holder's process start time, in the daemon's units
};

/// The path's text for display, invalid UTF-8 replaced by U+FFFD.
std::string display_lossy(const fs::path& p);

/// HOME as a path when the variable is present (even empty), else "/".
fs::path dirs_home();

/// The plugin installation's state root: JIV_RECLAIM_STATE_ROOT unchanged when set, else `.jiv` in `dirs_home`.
fs::path plugin_state_root();

/// The home directory of this process's user in the password database; none
/// when the lookup fails or names no directory.
std::optional<fs::path> passwd_home();

/// The user's home for per-user files the system reads and writes: HOME when it
/// is set to non-empty valid UTF-8, else the password database's home; none when
/// neither names one (never a shared directory another user could plant).
std::optional<fs::path> user_home();

/// Whether an empty HOME names a home. Callers differ here: most take an empty HOME
/// as the empty path (so `.jiv` lands relative to the working directory), some treat
/// it as unset.
enum class EmptyHome { IsHome, IsUnset };

/// `.jiv` in the given home directory: the per-user state root.
fs::path state_root_in(const fs::path& home);

/// `state_root_in($HOME)`; nothing when HOME is unset, or empty under `EmptyHome::IsUnset`.
/// An empty HOME under `EmptyHome::IsHome` gives the relative `.jiv`.
std::optional<fs::path> user_state_root(EmptyHome empty = EmptyHome::IsHome);

/// The canonical form of `p`, or `p` unchanged when it cannot be canonicalised.
fs::path canonical_or_given(const fs::path& p);

/// True when the two paths name the same place (canonicalised where possible, then by components).
bool same_path(const fs::path& a, const fs::path& b);

/// True when the two paths have equal components (a trailing separator or inner "." is no difference).
bool components_equal(const fs::path& a, const fs::path& b);

/// True when the leading components of `p` equal all components of `base`.
bool starts_with(const fs::path& p, const fs::path& base);

/// Canonical form even when the tail is missing: the longest existing prefix, canonical, plus the rest.
fs::path resolve_loose(const fs::path& p);

/// Canonical parent chain with the last component (and any missing tail) kept unresolved.
fs::path canonical_best_effort(const fs::path& p);

/// True when `p` lies in the system temporary directory (either spelling of either side).
bool under_temp_dir(const fs::path& p);

/// True when `JIV_TEST_HERMETIC` is exactly "0" or "1".
bool test_root_declared();

/// Reads `supervisor.sock.lock` in `home`; nothing when missing, unreadable or malformed.
std::optional<LockHolder> supervisor_lock_holder(const AgentsHome& home);

// ---- repository roots and space directories ----

/// What the file-system walk could tell about the repository holding a path.
struct RepoProbe {
  enum class Kind { Found, NotRepo, Undecided } kind = Kind::Undecided;
  fs::path root;                   ///< Found: the directory that holds `.git`
  std::optional<fs::path> gitdir;  ///< Found: where a `.git` file points
};

/// The path's text (invalid UTF-8 replaced) with every "/" replaced by "-".
std::string space_slug(const fs::path& p);

/// The spaces root derived from the agents home, ignoring `JIV_SPACES_DIR`.
fs::path durable_spaces_root();

/// `JIV_SPACES_DIR` when present and non-empty, else `durable_spaces_root()`.
fs::path spaces_root_dir();

/// Spaces root / slug of the path's canonical root (else its working-tree root).
fs::path space_dir(const fs::path& p);

/// As `space_dir`, or nothing when no spaces base is known (no JIV_SPACES_DIR, JIV_AGENTS_HOME or HOME).
std::optional<fs::path> space_dir_opt(const fs::path& p);

/// The space of the linked worktree holding `p`, or the repository's space otherwise.
fs::path worktree_space_dir(const fs::path& p);

/// As `worktree_space_dir`, built on `space_dir_opt`.
std::optional<fs::path> worktree_space_dir_opt(const fs::path& p);

/// Space / `events.jsonl`. Only computes the place; nothing is moved.
fs::path events_path(const fs::path& p);

/// Worktree space / `ledger.json`. Only computes the place; nothing is moved.
fs::path ledger_path(const fs::path& p);

/// Moves a journal that older versions kept in the checkout's `.jiv` to
/// `events_path(p)` (see `migrate_from_checkout`) and returns that path. Call it
/// once before using the journal: a checkout that predates the spaces still holds
/// its history there, and readers of the new place would otherwise miss it.
fs::path move_legacy_journal(const fs::path& p);

/// As `move_legacy_journal`, for the ledger and `ledger_path(p)`.
fs::path move_legacy_ledger(const fs::path& p);

/// Walks up from `p` looking for `.git` without running git.
RepoProbe probe_repo(const fs::path& p);

/// True when any git discovery variable (GIT_DIR, GIT_WORK_TREE, ...) is present.
bool git_discovery_redirected();

/// The root of the working tree containing `p`, or nothing.
std::optional<fs::path> worktree_toplevel(const fs::path& p);

/// The root of the working tree containing `p`; `p` itself when none is found.
fs::path worktree_repo_root(const fs::path& p);

/// The main checkout of the repository containing `p` (same for every linked worktree),
/// cached per process for under 5 seconds; nothing outside a repository.
std::optional<fs::path> canonical_repo_root(const fs::path& p);

/// Replaces the clock canonical_repo_root ages its cache by (tests step their own);
/// an empty function restores the steady clock.
void set_canonical_root_clock(std::function<std::chrono::steady_clock::time_point()> now);
/// Forgets the memo of canonical roots, so that the next lookup resolves afresh.
/// For tests that need a fresh cache; the programs never call it.
void reset_process_state();

/// Moves a legacy file from the checkout into its space; true when it was moved.
bool migrate_from_checkout(const fs::path& old_path, const fs::path& new_path);

}  // namespace jiv::paths
