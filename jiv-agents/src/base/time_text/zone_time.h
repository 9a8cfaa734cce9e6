#pragma once
// Local wall-clock times in an IANA zone, read from the system's compiled zone
// files (the standard library here has no zone database of its own).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::zone_time {

struct Zone {
  std::vector<std::int64_t> transitions;  ///< UTC instants, ascending
  std::vector<std::int64_t> offsets;      ///< the UTC offset in force from each transition on
  std::vector<std::int64_t> all_offsets;  ///< every offset the zone knows
  std::int64_t initial_offset = 0;

  /// The offset in force at `utc`.
  std::int64_t offset_at(std::int64_t utc) const;
  /// The one instant whose local time is `local` (seconds as if UTC); none in a
  /// gap or a doubled hour.
  std::optional<std::int64_t> unique_instant(std::int64_t local) const;
};

/// A zone from the bytes of a compiled zone file; none when malformed.
std::optional<Zone> parse_tzif(std::string_view bytes);
/// The named zone from the system's zone directory; none for an unknown name or
/// one that is not a plain relative name.
std::optional<Zone> load_zone(std::string_view name);

/// The zone of universal time: no transitions, offset 0.
Zone utc_zone();

/// The system's zone, read afresh on each call, given the value of `TZ` (the
/// caller reads the environment): the zone it names when it is set (one leading
/// ":" dropped; an absolute path is the zone file itself), else the zone of
/// /etc/localtime, else universal time. A `TZ` that names no zone file reads as
/// universal time, as the C library reads it.
Zone system_zone(const std::optional<std::string>& tz);

}  // namespace jiv::zone_time
