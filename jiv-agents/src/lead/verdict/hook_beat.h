#pragma once
// The stop hook's check-in for a lead that missed its beat, and the tenure
// test the lead verdict and the check-in share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::lead_history {

/// What the lead loop's fire history says, as the hook beat copies it.
struct FireCounts {
  std::uint64_t fires = 0;
  std::uint64_t dry = 0;
  std::uint64_t last_actionable = 0;
  std::optional<std::int64_t> last_undelivered;
};

/// Journals a "missed beat" check-in (source "hook") to `journal` when the
/// scope's last beat there is at least twice `lead.checkin_interval` old
/// (configuration read from `config_dir`; 6600 s without one), or when it has
/// none; true when a row was written. An empty scope does nothing.
bool hook_beat(const std::filesystem::path& journal, const std::filesystem::path& config_dir, std::string_view scope,
               std::string_view session_id, const std::optional<std::string>& holder_session,
               const FireCounts& counts, std::int64_t now_ms);

/// The missed-beat window: twice the configured check-in interval, else 6600 s.
std::int64_t hook_beat_window_secs(const std::filesystem::path& config_dir);

/// Whether a row stamped `ts` lies in the tenure that began at `start`
/// (fractions of a second cut, an empty start holds every row).
bool in_tenure(std::string_view ts, std::string_view start);

}  // namespace jiv::lead_history
