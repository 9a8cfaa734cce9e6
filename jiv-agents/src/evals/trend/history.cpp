// The eval history as rows, and the groupings and windows every reading shares.
#include <limits>

#include "base/text/text.h"
#include "evals/trend/trend.h"
#include "os/safe_read/safe_read.h"

namespace jiv::evals_trend {

namespace {

// The npos check comes first because substr would throw on that position for a text of whitespace
// alone.
std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kWs);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWs) - first + 1);
}

}  // namespace

// The pointers refer to the elements of `rows`, so they hold only while that vector lives and is
// not resized.
RowRefs refs_of(const std::vector<Row>& rows) {
  RowRefs out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

// An empty path, a failed read and text that is not UTF-8 all give no rows, so a caller can't tell
// them from an empty history. A line that does not parse is skipped and the others are kept.
std::vector<Row> read_rows(std::string_view path, const std::optional<std::string>& variant,
                           std::optional<std::uint64_t> last_k) {
  std::vector<Row> rows;
  if (path.empty()) return rows;
  auto text = safe_read::read_regular(std::string(path), safe_read::kStoreDocCap);
  if (!text || !text::valid_utf8(*text)) return rows;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline, nl is npos and substr takes the whole remainder, so an unterminated last
    // line is read too.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (line.empty()) continue;
    auto parsed = json_text::parse(line);
    if (!parsed) continue;
    if (variant) {
      const auto own = json_text::str_member(*parsed, "variant");
      // A line whose variant is missing or not text counts as baseline.
      if (own.value_or("baseline") != *variant) continue;
    }
    rows.push_back(row_of(*parsed));
  }
  // The cut follows the filter, so it counts kept rows: with five kept and a last_k of 2, the
  // first three go. The size check keeps the iterator from falling before the beginning.
  if (last_k && *last_k < rows.size()) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(*last_k));
  return rows;
}

// Rows keep their given order within a group; the readings that look at a task's last row depend
// on it.
std::map<std::string, RowRefs> group_by_task(const RowRefs& rows) {
  std::map<std::string, RowRefs> groups;
  for (const Row* r : rows) groups[r->task_id].push_back(r);
  return groups;
}

// The start is excluded and the end included, so a row on the border of two adjoining windows
// falls in the earlier one only.
RowRefs window_rows(const std::vector<Row>& rows, Instant start, Instant end) {
  RowRefs out;
  for (const auto& r : rows)
    if (r.ts && *r.ts > start && *r.ts <= end) out.push_back(&r);
  return out;
}

std::optional<Instant> days_before(Instant ref, std::int64_t days, int times) {
  // The longest span the window arithmetic accepts: 2^63 milliseconds in days.
  constexpr std::int64_t kMaxDays = 106'751'991'167;
  if (days > kMaxDays || days < -kMaxDays) return std::nullopt;
  using Ticks = Instant::duration;
  constexpr __int128 kPerDay = static_cast<__int128>(std::chrono::duration_cast<Ticks>(std::chrono::days(1)).count());
  // The 128-bit product can't overflow with days bounded above, while a 64-bit one could. The
  // result is narrowed only after the range check; a negative `days` moves forward in time.
  const __int128 moved =
      static_cast<__int128>(ref.time_since_epoch().count()) - static_cast<__int128>(days) * times * kPerDay;
  if (moved > std::numeric_limits<Ticks::rep>::max() || moved < std::numeric_limits<Ticks::rep>::min())
    return std::nullopt;
  return Instant(Ticks(static_cast<Ticks::rep>(moved)));
}

}  // namespace jiv::evals_trend
