#pragma once
// Typed getters over the agents, guards and recovery tables: each turns what the
// configuration files (and for some an environment variable) say into one value
// with a fixed default. None fails, writes or caches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::agents_config {

/// The guard preset words.
enum class GuardPreset { off, standard, strict };

/// "off", "standard" or "strict".
std::string_view guard_preset_word(GuardPreset p);

/// A preset text read the way every source is read: trimmed of white space, then of
/// double quotes at both ends; exactly "off" or "standard", anything else strict.
GuardPreset guard_preset_from_text(std::string_view text);

/// `JIV_GUARD_PRESET` when set and not empty, else `guards.preset` of the global
/// configuration file, else standard. `start` is kept for the callers' shape.
GuardPreset guard_preset(const std::filesystem::path& start);

/// What the roster reap does.
enum class RosterScope { off, all, default_scope };

/// `agents.reap.roster_scope`: the first file holding the key decides.
RosterScope roster_scope(const std::filesystem::path& start);

/// `agents.single_flight_ttl_seconds`, 60 by default.
uint64_t single_flight_ttl(const std::filesystem::path& start);
/// `agents.single_flight_join_budget_seconds`, 30 by default.
uint64_t single_flight_join_budget(const std::filesystem::path& start);
/// `agents.hold_escalate_after_s`, 5400 by default.
uint64_t hold_escalate_after(const std::filesystem::path& start);

/// `JIV_AGENTS_RETIRE_GRACE_SECS`, else `agents.retire_grace_s` or
/// `recovery.retire_grace_s` (integers 0 and up), else 900.
uint64_t retire_grace_secs(const std::filesystem::path& start);
/// `JIV_AGENTS_OPEN_WORK_RETIRE_SECS` (not 0), else `agents.reap.open_work_retire_s`
/// (an integer 1 and up), else 86400.
uint64_t open_work_retire_secs(const std::filesystem::path& start);
/// `agents.reap_receipts.retain_days` (an integer 0 and up), else 7.
uint64_t reap_receipt_retain_days(const std::filesystem::path& start);

/// `agents.<harness>.beat`, a text trimmed and lower-cased; nothing when no file holds one.
std::optional<std::string> agents_beat(const std::filesystem::path& start, std::string_view harness);
/// `agents.<harness>.headless_yolo`, the first boolean found; false without one.
bool headless_yolo_enabled(const std::filesystem::path& start, std::string_view harness);
/// `agents.profiles.blueprint.<key>`, the first integer from 0 to 4294967295 found.
std::optional<uint32_t> blueprint_profile_value(const std::filesystem::path& start, std::string_view key);

}  // namespace jiv::agents_config
