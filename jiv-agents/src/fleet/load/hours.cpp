/*
 * Turns the separate time series of an event pass into one row per hour, and ties slowdown turns
 * to the reading closest in time. window_of sets the bounds; hour_rows then groups readings and
 * memory figures by the text of their hour, reduces the groups to medians and merges in transcript
 * counts, refusals and live workers. Events are admitted by milliseconds, transcript counts by
 * hour key. Keys such as 2026-12-31T10 sort as text in time order, which puts the rows in order
 * too.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {

namespace {

std::string hour_key(const std::string& ts) { return ts.substr(0, 13); }
// The view points into ts and is valid only as long as that string; ByHour copies it when it has
// to insert a key.
std::string_view hour_view(const std::string& ts) { return std::string_view(ts).substr(0, 13); }

std::int64_t epoch_ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The hour key of a count of seconds since the epoch. The window's start can lie
// further back than a nanosecond clock reaches, so it is formed from seconds.
std::string hour_of_secs(std::int64_t secs) {
  // Rounds down for negative counts too. For -1 it gives day -1 and a remainder of 86399, so
  // 1969-12-31T23; plain division would give day 0 and the wrong date.
  const std::int64_t day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[48];
  // A year before zero prints with a leading minus, which sorts before the digits, so holds_hour
  // still admits ordinary hours with such a floor.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>((secs - day * 86400) / 3600));
  return buf;
}

// Lists of figures by hour. Journals run in time order, so a line mostly falls
// in the hour of the one before it, which is found without a search.
struct ByHour {
  std::map<std::string, std::vector<double>> lists;
  // This view and the pointer below refer into a map node. std::map does not move its nodes on
  // insertion, so both survive new hours, but erasing an entry would leave them dangling.
  std::string_view last;
  std::vector<double>* at = nullptr;
  std::vector<double>& of(std::string_view key) {
    if (!at || key != last) {
      auto it = lists.try_emplace(std::string(key)).first;
      last = it->first;
      at = &it->second;
    }
    return *at;
  }
};

}  // namespace

std::optional<Window> window_of(TimePoint now, std::uint64_t days) {
  // Checked before the arithmetic: the bound keeps the span in milliseconds near 3.15e14 at most,
  // well within 64 bits.
  if (days > kMaxDays) return std::nullopt;
  const auto span_s = static_cast<std::int64_t>(days) * 86400;
  const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  Window w;
  w.now_ms = epoch_ms(now);
  w.from_ms = w.now_ms - span_s * 1000;
  // The key names a whole hour. With now at 10:30 and one day, from_ms is 10:30 yesterday but the
  // floor hour is T10, so transcript counts of that full hour are admitted.
  w.floor_hour = hour_of_secs(now_s - span_s);
  w.current_hour = activity_fold::hour_string(now);
  return w;
}

HourRow& hour_of(HourMap& hours, const std::string& key) {
  auto it = hours.find(key);
  if (it == hours.end()) {
    HourRow fresh;
    fresh.hour = key;
    it = hours.emplace(key, std::move(fresh)).first;
  }
  return it->second;
}

// The pointers lead into pass.readings, so the pass must outlive them and that vector must not
// grow meanwhile.
std::vector<const Reading*> in_window_readings(const EventPass& pass, const Window& window) {
  std::vector<const Reading*> out;
  for (const auto& r : pass.readings)
    if (window.holds(r.ts_ms)) out.push_back(&r);
  return out;
}

std::vector<HourRow> hour_rows(const EventPass& pass, const activity_fold::Hours& transcript, const Window& window) {
  HourMap hours;
  for (const auto& [key, counts] : transcript) {
    if (!window.holds_hour(key)) continue;
    HourRow& row = hour_of(hours, key);
    row.claude = counts.claude;
    row.subagent = counts.subagent;
    row.codex = counts.codex;
    row.cargo = counts.cargo;
    row.pytest = counts.pytest;
  }
  for (const auto& p : pass.refusals)
    if (window.holds(p.ts_ms)) ++hour_of(hours, hour_key(p.ts)).refusals;

  ByHour loads, busy, compressor, swap;
  for (const Reading* r : in_window_readings(pass, window)) {
    const std::string_view key = hour_view(r->ts);
    // A reading without a load adds nothing here, so an hour of such readings has no load median
    // instead of a zero.
    if (r->load_15m) loads.of(key).push_back(*r->load_15m);
    busy.of(key).push_back(r->busy_pct);
  }
  for (auto& [key, values] : loads.lists) hour_of(hours, key).load_15m_median = median(std::move(values));
  for (auto& [key, values] : busy.lists) hour_of(hours, key).busy_median = median(std::move(values));
  for (const auto& m : pass.memory) {
    if (!window.holds(m.ts_ms)) continue;
    compressor.of(hour_view(m.ts)).push_back(m.compressor_gb);
    swap.of(hour_view(m.ts)).push_back(m.swap_used_gb);
  }
  for (auto& [key, values] : compressor.lists) hour_of(hours, key).compressor_gb_median = median(std::move(values));
  for (auto& [key, values] : swap.lists) hour_of(hours, key).swap_gb_median = median(std::move(values));
  // Plain assignment: the last point met in pass order wins, even when its time is earlier.
  for (const auto& p : pass.live)
    if (window.holds(p.ts_ms)) hour_of(hours, hour_key(p.ts)).live_workers_last = p.value;

  std::vector<HourRow> kept;
  for (auto& [key, row] : hours) {
    const std::uint64_t activity = row.claude + row.subagent + row.codex + row.cargo + row.pytest + row.refusals;
    // The median is tested for presence, so a load of 0.0 keeps its hour. Hours with just busy,
    // memory or live-worker figures are dropped.
    if (activity > 0 || row.load_15m_median) kept.push_back(std::move(row));
  }
  return kept;
}

const Reading* nearest_reading(const std::vector<const Reading*>& readings, std::int64_t t_ms) {
  constexpr std::int64_t kHourMs = 3600000;
  const Reading* best = nullptr;
  std::int64_t best_gap = 0;
  for (const Reading* r : readings) {
    // Saturating distance: a reading far from the turn is simply too far.
    const __int128 gap128 = static_cast<__int128>(r->ts_ms) - t_ms;
    const __int128 gap = gap128 < 0 ? -gap128 : gap128;
    if (gap > kHourMs) continue;
    if (!best || gap < best_gap) {
      best = r;
      best_gap = static_cast<std::int64_t>(gap);
    }
  }
  return best;
}

std::optional<Reading> latest_reading(const EventPass& pass) {
  const Reading* best = nullptr;
  // Looks through the whole pass, so the result may be older than the window.
  for (const auto& r : pass.readings)
    if (!best || r.ts_ms >= best->ts_ms) best = &r;
  return best ? std::optional<Reading>(*best) : std::nullopt;
}

std::vector<SlowdownRow> slowdown_rows(const std::vector<activity_fold::Slowdown>& turns,
                                       const std::vector<const Reading*>& readings, std::int64_t from_ms) {
  std::vector<SlowdownRow> rows;
  for (const auto& turn : turns) {
    const auto at = time_text::parse_rfc3339(turn.ts);
    if (!at) continue;
    const std::int64_t t = epoch_ms(*at);
    // There is no upper bound: a turn later than now is kept.
    if (t < from_ms) continue;
    SlowdownRow row{turn.ts, turn.session, turn.harness, turn.text, std::nullopt};
    // The offset is in minutes cut toward zero, negative when the reading came first: 12.5 minutes
    // earlier gives -750000 / 60000 = -12.
    if (const Reading* r = nearest_reading(readings, t))
      row.reading = NearReading{r->load_15m, r->busy_pct, (r->ts_ms - t) / 60000};
    rows.push_back(std::move(row));
  }
  // Compares the times as text; turns with equal text keep their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const SlowdownRow& a, const SlowdownRow& b) { return a.ts < b.ts; });
  return rows;
}

}  // namespace jiv::fleet_load
