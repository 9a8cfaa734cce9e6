#pragma once
// The daemon's typed configuration getters. Each walks the config.toml files
// that apply to a directory, lets the first file with a value of the right type
// decide, and falls back to a fixed default; none of them fails.

#include <cstdint>
#include <filesystem>
#include <string>

namespace jiv::agents_config {

/// Period of the retirement sweep in seconds: JIV_AGENTS_RETIRE_INTERVAL_SECS, else
/// `agents.retire_interval_s`, else 300; below 5 becomes 300; then capped at max(grace / 3, 5).
uint64_t retire_interval_s(const std::filesystem::path& dir, uint64_t retire_grace_secs);

/// `recovery.self_heal.enabled`, default true.
bool self_heal_enabled(const std::filesystem::path& dir);

/// `mux.<key>` as a boolean, else `fallback`.
bool mux_bool(const std::filesystem::path& dir, const std::string& key, bool fallback);

/// `mux.notify_on_done`, default false.
bool notify_on_done_enabled(const std::filesystem::path& dir);

/// `mux.notify_on_blocked`, default true.
bool notify_on_blocked_enabled(const std::filesystem::path& dir);

/// `slot_cutover.threshold_pct` (integer or float) within 1.0..=100.0, else 90.0.
double slot_cutover_threshold_pct(const std::filesystem::path& dir);

/// `recovery.startup_destructive`, default false.
bool startup_destructive_recovery_enabled(const std::filesystem::path& dir);

}  // namespace jiv::agents_config
