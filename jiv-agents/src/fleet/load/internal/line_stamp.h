#pragma once
// The stamp a fold keeps of a journal line's `ts`: the time to the second in
// its one written form, and the milliseconds since the epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::fleet_load::internal {

struct LineStamp {
  std::string ts;  ///< "YYYY-MM-DDTHH:MM:SSZ"
  std::int64_t ts_ms = 0;
};

/// The stamp of an RFC 3339 time; none when `text` is no time.
std::optional<LineStamp> line_stamp(std::string_view text);

}  // namespace jiv::fleet_load::internal
