#pragma once
// Reads of the telemetry store that the daemon's OTLP receiver fills: the store
// opened read-only, and whether the intake works (the store is there, the
// receiver listens, every live Claude worker sends rows). Nothing here writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "base/time_text/time_text.h"
#include "store/store_conn/store_conn.h"

namespace jiv::otel_read {

/// Why the telemetry could not be read.
struct ReadError {
  std::string text;
  std::string message() const { return text; }
};

/// The store at `path` opened read-only with a one-second busy wait, or nothing
/// when the file does not exist.
Result<std::optional<store_conn::Conn>, ReadError> open(const std::filesystem::path& path);

/// The health document of the intake under the agents home `home` at `now`: three
/// keys when `enabled` is false, else thirteen (see otel_read.cpp for the rules).
Result<json_text::Json, ReadError> health_at(const std::filesystem::path& home, bool enabled,
                                             time_text::Clock::time_point now);

/// The one-line summary of a health document.
std::string health_line(const json_text::Json& health);

/// A cell as CSV writes it: quoted, with quotes doubled, when it holds a comma,
/// a double quote or a line break; as it is otherwise.
std::string csv_cell(std::string_view cell);

/// The CSV of the stored request costs by UTC day, session, model and skill, and
/// its group count; the header alone when the store at `path` does not exist.
Result<std::pair<std::string, std::size_t>, ReadError> export_csv(const std::filesystem::path& path);

/// A session's stored request costs in dollars: the sum of the
/// `cost_usd_micros` of its `api_requests` rows over a million; none when the
/// store at `path` cannot be opened or queried, or the session has no costed row.
std::optional<double> session_cost_usd(const std::filesystem::path& path, std::string_view session);

}  // namespace jiv::otel_read
