#pragma once
// The reap of small state files left behind: expired claim records, claim
// write temporaries, empty lock files nobody holds and old PR-status cache
// entries. A file goes only when it is older than its retention and every
// check before its removal passed; everything scanned is reported.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "config/agents_config/agents_settings.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::gc_sweep {

/// A file deleted, or one a dry run would delete.
struct StateReapEntry {
  std::string path;  ///< display path
  std::uint64_t bytes = 0;
  std::uint64_t age_s = 0;
  bool operator==(const StateReapEntry&) const = default;
};

/// A file kept, or a step that failed, with why.
struct StateReapKept {
  std::string path;
  std::string reason;
  bool operator==(const StateReapKept&) const = default;
};

/// One family's result.
struct StateReapFamilySummary {
  std::uint64_t scanned = 0, deleted = 0, would_delete = 0, bytes = 0;
  std::optional<std::uint64_t> oldest_age_s;
  std::vector<StateReapKept> kept;
  std::vector<StateReapEntry> deleted_entries, would_delete_entries;
};

struct StateReapTotals {
  std::uint64_t scanned = 0, deleted = 0, would_delete = 0, bytes = 0;
  std::optional<std::uint64_t> oldest_age_s;
  std::uint64_t kept = 0;
};

/// The report of one reap.
struct StateFilesReapSummary {
  StateReapFamilySummary expired_claims, plan_locks, agent_locks, pr_status_cache, claim_tmp;
  StateReapTotals totals;
  std::optional<std::string> skip_reason;
  bool applied = false;
  bool dry_run = true;
};

/// Where each family lives.
struct StateReapRoots {
  std::filesystem::path claims_base, claims_dir, machine_locks_parent, agents_home_parent, agents_home, state_root,
      pr_status_cache_dir;
};

/// Resolves the roots for `cwd` and reaps; a root that cannot be resolved ends
/// the reap with its skip reason.
StateFilesReapSummary reap_state_files_for_cwd(const paths::AgentsHome& home, const std::filesystem::path& cwd,
                                               const agents_config::StateReapConfig& config, bool apply);

/// The reap over resolved roots.
StateFilesReapSummary reap_state_files_with_roots(const StateReapRoots& roots,
                                                  const agents_config::StateReapConfig& config, bool apply,
                                                  std::optional<std::int64_t> now = std::nullopt);

/// Five empty families, zero totals, `reason` as the skip reason, a dry run.
StateFilesReapSummary unavailable_state_reap(std::string reason);

/// A skip reason, or a kept reason of a family other than `claim_tmp` that says
/// "failed", "unavailable" or "revalidation".
bool state_reap_has_failures(const StateFilesReapSummary& report);

/// The age pass: every entry (only claim write temporaries with `tmp_only`).
/// `now` (seconds since the epoch) is read from the clock once per pass when not given.
void reap_mtime_family(const std::filesystem::path& display_root, const std::filesystem::path& dir,
                       std::int64_t retain_days, bool tmp_only, bool apply, StateReapFamilySummary& family,
                       std::optional<std::int64_t> now = std::nullopt);

/// Called with a lock file's path once its lock is held, before the path is checked again.
using LockObserver = std::function<void(const std::filesystem::path&)>;

/// The lock pass over the ".lock" entries: only an empty regular file, old
/// enough, whose own lock is free and whose path still names it, goes.
void reap_lock_family(const std::filesystem::path& display_root, const std::filesystem::path& dir,
                      std::int64_t retain_days, bool apply, StateReapFamilySummary& family,
                      const LockObserver& observer, std::optional<std::int64_t> now = std::nullopt);

/// The cache pass over the ".json" entries of the PR-status cache, each under its row lock when it has one.
void reap_cache_family(const std::filesystem::path& display_root, const std::filesystem::path& dir,
                       std::int64_t retain_days, bool apply, StateReapFamilySummary& family,
                       std::optional<std::int64_t> now = std::nullopt);

/// The directory's entries; none for a missing directory, a kept entry for any other failure.
std::optional<std::vector<std::filesystem::path>> read_state_dir(const std::filesystem::path& display_root,
                                                                 const std::filesystem::path& dir,
                                                                 StateReapFamilySummary& family);

/// Appends (display path, reason) to the family's kept list.
void keep_state_file(StateReapFamilySummary& family, std::string display_path, std::string reason);

/// Deletes the file (apply) or counts it as one a dry run would delete.
void record_state_file_action(const std::filesystem::path& path, const std::string& display_path,
                              std::uint64_t bytes, std::uint64_t age_s, bool apply, StateReapFamilySummary& family);

/// Whether `path` (its final link not followed) is the file open on `fd`: same
/// device and inode; the error of either status read otherwise.
Result<bool, std::string> opened_path_matches(int fd, const std::filesystem::path& path);

/// The display path: `path` below `root` without it, else whole; bytes that are not UTF-8 replaced.
std::string state_display_path(const std::filesystem::path& root, const std::filesystem::path& path);

/// The report as the reap renderer prints it: the families under "families",
/// then "totals", "applied", "dry_run" and "skip_reason".
json_text::Json state_reap_json(const StateFilesReapSummary& report);

}  // namespace jiv::gc_sweep
