#pragma once
// The ship classification and the flow scoreboard: which nodes shipped and on
// what evidence, how well run records are tied to nodes, how much shipped work
// outlived its follow-up period, and how work flowed week by week. Every member
// of a request is optional and a member of another type takes its default, so
// none of these fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/time_text/zone_time.h"

namespace jiv::scoreboard {

using Json = json_text::Json;

/// The answer to a classification request: `by_node`, `coverage`, `survival`,
/// `flow` and, with a project, `scoped`. A request that is not an object reads
/// as an empty one.
Json classify(const Json& request);

/// True only for the exact names of the ship-family reasons (DonePRGreen, DoneBatched).
bool is_ship_terminal(std::string_view reason);

/// The verdict of one node from its entry (none when it has none), its id, its
/// run records in order and the three reason families.
Json classify_node(const Json* entry, const std::string& id, const std::vector<const Json*>& records,
                   const std::vector<std::string>& doc_family, const std::vector<std::string>& delivery_family,
                   const std::vector<std::string>& ship_family);

/// Node verdicts as (node id, verdict) pairs, in verdict order.
using Verdicts = std::vector<std::pair<std::string, Json>>;

/// The flow scoreboard over the node index, the records, the verdicts, the now
/// text, the look-back in days and the done reasons, in local weeks of `zone`.
Json flow(const std::map<std::string, const Json*>& index, const std::vector<const Json*>& records,
          const Verdicts& verdicts, const std::optional<std::string>& now_text, std::int64_t since_days,
          const std::vector<std::string>& done_reasons, const zone_time::Zone& zone);

/// Seconds since the epoch of an RFC 3339 text, or of a local date-time
/// "YYYY-MM-DDTHH:MM:SS[.fff]" that names exactly one instant; the fraction dropped.
std::optional<std::int64_t> iso_secs(std::string_view text, const zone_time::Zone& zone);
std::optional<std::int64_t> iso_secs(std::string_view text);

/// "YYYY-MM-DD" of the Monday that starts the local week holding `instant`.
std::optional<std::string> week_start_of(std::int64_t instant, const zone_time::Zone& zone);
/// The instant of local midnight on that Monday; none when that midnight names no single instant.
std::optional<std::int64_t> week_start_secs(std::int64_t instant, const zone_time::Zone& zone);

/// The largest age in whole days of the entries' `created_at` against `now`
/// (entries created later than now skipped), or null.
Json oldest_age_days(const std::vector<const Json*>& entries, std::int64_t now, const zone_time::Zone& zone);

}  // namespace jiv::scoreboard
