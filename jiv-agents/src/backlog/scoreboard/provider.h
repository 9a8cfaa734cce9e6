#pragma once
// The provider scoreboard: for the runs that finished inside a look-back window,
// how each harness, provider and model fared (runs, ships, delivered and shared
// nodes, spend, cost per ship, bounce rate, median iterations, retries), with the
// attribution coverage, as JSON and as a fixed text table. Runs whose attribution
// is missing form visible buckets of their own; none is dropped.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::scoreboard_provider {

using Json = json_text::Json;

/// One attribution key's figures.
struct Bucket {
  std::string harness, provider, model;
  std::uint64_t runs = 0, shipped = 0, shipped_linked = 0, bounced = 0, linked_rows = 0;
  double spend = 0.0;
  bool cost_recorded = false;
  std::set<std::string> nodes, delivered;
  std::vector<double> iterations;
};

/// A local date-time (seconds as if the zone were universal time) of a
/// timestamp: an offset or "Z" converted to the machine's zone, a text without
/// one taken as local, a date alone as its midnight; none for anything else.
std::optional<std::int64_t> parse_local(std::string_view text);

/// The nearest-rank percentile `p` of `values` (at 50 and an even length, the
/// lower middle); none for an empty list.
std::optional<double> percentile(std::vector<double> values, unsigned p);

/// A finite number of a JSON value: a number, a decimal text, true 1 and false 0.
std::optional<double> num(const Json* value);

/// a * 100 / b rounded to the nearest whole number, an exact half to the even
/// one, in exact integers (b > 0).
std::uint64_t pct_half_even(std::uint64_t a, std::uint64_t b);

/// `s` padded with spaces to `width` characters, left- or right-aligned; a
/// longer text is kept whole.
std::string pad(std::string_view s, std::size_t width, bool left);

/// The local date-time a request's window ends at: its "now" read with
/// `parse_local` ("unparseable now" and the quoted text when it does not
/// read), or the clock's local time when it has no "now" text.
Result<std::int64_t, std::string> window_end(const Json& request);

/// The "ok" or "no_data" view of the runs completed in the window of
/// `since_days` days ending at the local date-time `end`.
Result<Json, std::string> build(const Json& rows, const Json& entries, std::int64_t since_days, std::int64_t end);

/// The request's view and its text table: `{"view": …, "text": …}`.
Result<Json, std::string> view(const Json& request);

}  // namespace jiv::scoreboard_provider
