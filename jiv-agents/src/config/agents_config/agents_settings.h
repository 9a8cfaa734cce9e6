#pragma once
// Typed settings of the merge authority, review posture, notices, provider cap,
// state reap, sandbox and other features. Every getter reads the candidate
// config.toml files again, never fails and falls back to a fixed default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/agents_config/agents_config.h"
#include "config/agents_config/auto_continue.h"

namespace jiv::agents_config {

/// `auto_merge.enabled` (strict walk): boolean, integer 1, or text 1/on/yes/true; default off.
bool auto_merge_enabled(const fs::path& dir);
/// `auto_merge.merge_strategy`: "merge", "squash" or "rebase"; default "merge".
std::string auto_merge_strategy(const fs::path& dir);
/// `auto_merge.grant` = "dispatch", else `dispatch.auto_merge` (strict walk); default off.
bool auto_merge_grant_dispatches(const fs::path& dir);
/// `auto_merge.require_fresh_ci`; default true.
bool auto_merge_require_fresh_ci(const fs::path& dir);
/// The refusal when the review posture ranks below the merge floor; nothing otherwise.
std::optional<std::string> automerge_posture_floor_block_reason(const fs::path& dir);
/// One configuration value as a login text.
std::optional<std::string> review_login_scalar(const ConfigValue& v);
/// `review.optional_apps` as logins; default empty.
std::vector<std::string> review_optional_apps(const fs::path& dir);
/// `merge.visual_paint_paths`; default empty.
std::vector<std::string> visual_paint_paths(const fs::path& dir);
/// `notify.signals`; default empty.
std::vector<std::string> notify_signals(const fs::path& dir);
/// `notify.min_interval_s`; default 300.
std::int64_t notify_min_interval_s(const fs::path& dir);
/// `notify.arm_failing_after_s`; 0 and default give 1800.
std::uint64_t notify_arm_failing_after_s(const fs::path& dir);
/// `notify.arm_starved_after_s` within 1..604799; otherwise 604800.
std::uint64_t notify_arm_starved_after_s(const fs::path& dir);

/// The provider-cap settings.
struct ProviderCapConfig {
  bool enabled = false;
  std::string mode = "ask";
  std::int64_t min_wait_minutes = 30;
  std::optional<std::string> sleep_hours;
  std::optional<std::string> sleep_timezone;
  std::int64_t canary_survive_minutes = 15;
  std::int64_t provider_outage_reset_grace_seconds = 120;
  std::uint32_t quorum = 2;
  bool operator==(const ProviderCapConfig&) const = default;
};
/// Each field from the first file holding its key.
ProviderCapConfig provider_cap_config(const fs::path& dir);

/// Retention of the state-file reap (`[agents.state_reap]`).
struct StateReapConfig {
  bool enabled = true;
  std::int64_t locks_retain_days = 7;
  std::int64_t expired_claims_retain_days = 30;
  std::int64_t pr_status_cache_retain_days = 14;
  bool operator==(const StateReapConfig&) const = default;
};
StateReapConfig state_reap_config(const fs::path& dir);

/// `sandbox.on_unavailable` = "warn": true warns, false refuses (the default).
bool sandbox_on_unavailable(const fs::path& dir);
/// Nothing when a headless launch may go ahead; the refusal otherwise (printed as a warning under "warn").
std::optional<std::string> enforce_headless_confinement(const fs::path& dir, const std::string& harness,
                                                        bool confinement_in_force, const std::string& detail,
                                                        bool yolo);
/// `test.max_cargo_runs` within 1..2^32-1; default 2.
std::uint32_t max_cargo_runs(const fs::path& dir);
/// `test.orphan_min_elapsed_seconds`, 0 or more; default 900.
std::uint64_t orphan_min_elapsed_secs(const fs::path& dir);
/// `worktree.prune_done` equal to "aggressive"; default false.
bool worktree_prune_done(const fs::path& dir);
/// `telemetry.claude_otel`; default true.
bool telemetry_claude_otel(const fs::path& dir);
/// JIV_PLAN_DEFAULT_DIFF_BUDGET, else `plan.default_diff_budget`; default 300.
std::uint32_t default_diff_budget(const fs::path& dir);
/// `slot_cutover.enabled`; default false.
bool slot_cutover_enabled(const fs::path& dir);
/// `auto_heal.enabled`; default false.
bool auto_heal_enabled(const fs::path& dir);
/// `active_backlog.enabled`; default false.
bool active_backlog_enabled(const fs::path& dir);
/// JIV_PR_STATUS_CACHE_DIR, else `cache/pr-status` under the state root; nothing without a root.
std::optional<fs::path> pr_status_cache_dir(const fs::path& dir);

}  // namespace jiv::agents_config
