/*
 * Reads one event store and prints a JSON report of types that flood, arms that fail and a daemon
 * that restarts too often. Control runs from the argument scan to the store's path, then the
 * rolled-up prune counts, then the signals, and the report is printed only after all reads have
 * succeeded. The signal statements share one window start in milliseconds and skip rejected rows.
 * Times and counts that come from the command line may be huge, so the arithmetic is checked for
 * overflow or done in 128 bits and clamped.
 */
#include "doctor/event_signals/event_signals.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/rollup.h"
#include "journal/event_store/schema.h"
#include "mux/journal/journal.h"

namespace jiv::event_signals {

namespace fs = std::filesystem;
using json_text::Json;
using store_conn::Conn;
using store_conn::SqlError;

namespace {

constexpr std::int64_t kHourMs = 3'600'000;
constexpr const char* kUsage =
    "usage: jiv doctor event signals [--events <events.jsonl>] [--window-hours N] [--pruned-days N] [--check]";

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A window of billions of hours is accepted, so the baseline arithmetic is held
// at the ends of the range instead of wrapping.
std::int64_t clamp128(__int128 v) {
  if (v < kMin) return kMin;
  if (v > kMax) return kMax;
  return static_cast<std::int64_t>(v);
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", text.c_str(), kUsage);
  return 2;
}

// "+"? digits within a signed 64-bit value, above zero.
std::optional<std::int64_t> positive(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Both steps are checked, so a number of twenty nines is refused instead of wrapping to some
    // smaller value.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v)) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

// The UTC date `days` days before `now_s`, or nothing when it leaves the years a
// "%Y-%m-%d" date can spell.
std::optional<std::string> day_before(std::int64_t now_s, std::int64_t days) {
  std::int64_t back = 0, at = 0;
  // A count near the 64-bit maximum already overflows here; 100000000 days passes and is refused
  // by the year check below.
  if (__builtin_mul_overflow(days, 86'400, &back) || __builtin_sub_overflow(now_s, back, &at)) return std::nullopt;
  std::int64_t d = at / 86'400;
  // Division rounds toward zero, so moments before 1970 need one day less: -1 second divides to
  // day 0 with a negative remainder and becomes day -1, 1969-12-31.
  if (at % 86'400 < 0) --d;
  // The range is checked before the day count enters the calendar types, and it keeps the year at
  // four digits, which the text comparison of dates relies on.
  if (d < time_text::days_from_civil(0, 1, 1) || d > time_text::days_from_civil(9999, 12, 31)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{d}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return std::string(buf);
}

std::int64_t now_ms() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::int64_t s = ns / 1'000'000'000, sub = ns % 1'000'000'000;
  return s * 1000 + sub / 1'000'000;
}

std::string failed(const std::string& store, const SqlError& e) { return store + ": " + e.text; }

struct Args {
  std::optional<std::string> events;
  std::int64_t window_hours = 24, pruned_days = 30;
  bool check = false;
};

// Gives an exit status when the words are refused, with the message already printed, and nothing
// when `a` is ready. Each option overwrites its field, so the last of a repeated option wins.
std::optional<int> scan(std::span<const std::string> words, Args& a) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool last = i + 1 >= words.size();
    if (w == "--events") {
      if (last) return usage_error("error: --events takes a journal path");
      a.events = words[++i];
    } else if (w == "--window-hours" || w == "--pruned-days") {
      const bool window = w == "--window-hours";
      const char* text =
          window ? "error: --window-hours takes a positive integer" : "error: --pruned-days takes a positive integer";
      // A missing value takes the same path as a malformed one, and `i` moves only when there is a
      // word to take.
      std::optional<std::int64_t> n = last ? std::nullopt : positive(words[++i]);
      // A window whose milliseconds leave 64 bits is refused like any other bad count.
      if (!n || (window && *n > kMax / kHourMs)) return usage_error(text);
      (window ? a.window_hours : a.pruned_days) = *n;
    } else if (w == "--check") {
      a.check = true;
    } else {
      // The word is quoted as a JSON string, so quotes and line feeds in it cannot break the error
      // line, and bytes that are not UTF-8 are replaced first.
      return usage_error("error: unknown argument " + json_text::compact_dumps(Json(text::utf8_lossy(w)), false));
    }
  }
  return std::nullopt;
}

}  // namespace

// The recursion starts at the smallest type and each step asks for the smallest one above the
// last, so rows b, a, c, a, b give a, b, c. When none is left the subquery yields NULL, which ends
// the walk; an empty table yields NULL at once, and the outer filter drops it.
Result<std::vector<std::string>, SqlError> distinct_types(Conn& c) {
  JIV_ASSIGN_OR_RETURN(auto st,
                       c.prepare("WITH RECURSIVE t(ty) AS (SELECT min(type) FROM events UNION ALL SELECT (SELECT "
                                 "min(type) FROM events WHERE type > t.ty) FROM t WHERE t.ty IS NOT NULL) SELECT ty "
                                 "FROM t WHERE ty IS NOT NULL"));
  std::vector<std::string> types;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) return types;
    types.push_back(st.col_text(0));
  }
}

Result<std::vector<Signal>, std::string> read_signals(Conn& c, const std::string& store,
                                                      std::int64_t window_start_ms, const SignalThresholds& t) {
  // With the default window of one day the baseline begins six days before the window start.
  const std::int64_t baseline_ms = clamp128(static_cast<__int128>(window_start_ms) - 6 * static_cast<__int128>(t.window_ms));
  auto types = distinct_types(c);
  if (!types) return Err(failed(store, types.error()));
  // Rows are grouped by whole clock minutes, not by a sliding sixty seconds, so 500 rows on each
  // side of a minute's edge count as 500. The outer coalesce turns "no rows" into 0.
  auto burst = c.prepare(
      "SELECT coalesce(max(c), 0) FROM (SELECT count(*) AS c FROM events WHERE type = ?1 AND ts_ms >= ?2 AND "
      "reject_reason IS NULL GROUP BY ts_ms / 60000)");
  if (!burst) return Err(failed(store, burst.error()));
  // One pass over the type's rows since the baseline gives the count inside the window, the count
  // before it and the oldest time seen. Sums over no rows are NULL, hence the coalesce.
  auto spike = c.prepare(
      "SELECT coalesce(sum(ts_ms >= ?2), 0), coalesce(sum(ts_ms < ?2), 0), min(ts_ms) FROM events WHERE type = ?1 "
      "AND ts_ms >= ?3 AND reject_reason IS NULL");
  if (!spike) return Err(failed(store, spike.error()));
  // Both kinds are found in the same walk over the types but listed apart, so each collects in its
  // own vector until the walk ends.
  std::vector<Signal> bursts, spikes, out;
  for (const std::string& ty : *types) {
    // The statements are prepared once and reused for each type; SQLite refuses new bindings on a
    // stepped statement until it is reset.
    burst->reset();
    burst->bind(1, ty).bind(2, window_start_ms);
    auto row = burst->step();
    if (!row) return Err(failed(store, row.error()));
    const std::int64_t largest = *row ? burst->col_int(0) : 0;
    if (largest >= t.burst_min) bursts.push_back({"burst", ty, largest, "rows in one minute"});

    spike->reset();
    spike->bind(1, ty).bind(2, window_start_ms).bind(3, baseline_ms);
    row = spike->step();
    if (!row) return Err(failed(store, row.error()));
    if (!*row) continue;
    const std::int64_t recent = spike->col_int(0), prior = spike->col_int(1);
    if (recent < t.spike_min) continue;
    // History is measured from the type's oldest row in the baseline, so a type that is only four
    // windows old is averaged over four windows and not six.
    std::int64_t start = spike->is_null(2) ? window_start_ms : spike->col_int(2);
    start = std::max(start, baseline_ms);
    // Only whole windows count. When the oldest row lies inside the current window, or less than
    // one window before it, the result is below 1 and the type is treated as having no past.
    const std::int64_t windows =
        clamp128((static_cast<__int128>(window_start_ms) - start) / static_cast<__int128>(t.window_ms));
    const std::int64_t average = windows >= 1 ? prior / windows : 0;
    // With 1000 prior rows over 4 windows the average is 250 and 1250 recent rows are needed. An
    // average of 0 is raised to 1, and up to an average of 200 the default spike_min of 1000 is
    // the stricter limit.
    const __int128 needed = static_cast<__int128>(t.spike_factor) * std::max<std::int64_t>(average, 1);
    if (recent < needed) continue;
    spikes.push_back({"spike", ty, recent,
                      windows < 1 ? "no prior rows" : "prior average " + std::to_string(average) + " per window"});
  }
  out = std::move(bursts);
  out.insert(out.end(), spikes.begin(), spikes.end());

  // A tick counts as failed when its skip reason or the first 200 characters of its detail match a
  // pattern; a match further into the detail is not seen. The detail shown is the greatest in text
  // order, not the latest. Arms come out by falling count.
  auto arms = c.prepare(
      "SELECT arm, count(*), max(detail) FROM (SELECT json_extract(line, '$.data.arm') AS arm, "
      "lower(coalesce(json_extract(line, '$.data.skip_reason'), '')) AS skip, "
      "substr(coalesce(json_extract(line, '$.data.detail'), ''), 1, 200) AS detail FROM events WHERE type = "
      "'control_plane_tick' AND ts_ms >= ?1 AND reject_reason IS NULL) WHERE skip LIKE '%fail%' OR skip LIKE "
      "'%error%' OR skip LIKE '%timeout%' OR skip LIKE '%broken%' OR skip LIKE '%unreadable%' OR lower(detail) LIKE "
      "'%failed:%' OR lower(detail) LIKE '%=failed%' OR lower(detail) LIKE '%error:%' OR lower(detail) LIKE '%os "
      "error%' GROUP BY arm HAVING count(*) >= ?2 ORDER BY 2 DESC");
  if (!arms) return Err(failed(store, arms.error()));
  arms->bind(1, window_start_ms).bind(2, t.arm_errors_min);
  for (;;) {
    auto row = arms->step();
    if (!row) return Err(failed(store, row.error()));
    if (!*row) break;
    // Ticks without an arm form one group of their own, shown as "unknown".
    out.push_back({"arm_errors", arms->is_null(0) ? "unknown" : arms->col_text(0), arms->col_int(1),
                   arms->is_null(2) ? "" : arms->col_text(2)});
  }

  auto starts = c.query_int(
      "SELECT count(*) FROM events WHERE type IN ('keeper_sweep_done', 'keeper_sweep_failed') AND ts_ms >= ?1 AND "
      "reject_reason IS NULL",
      window_start_ms);
  if (!starts) return Err(failed(store, starts.error()));
  const std::int64_t n = starts->value_or(0);
  // This limit must be exceeded, unlike the others, which fire when reached: 12 starts are quiet
  // and 13 are reported.
  if (n > t.daemon_starts_max) out.push_back({"daemon_restarts", "daemon", n, "daemon starts in the window"});
  return out;
}

int run(std::span<const std::string> words) {
  Args a;
  if (auto status = scan(words, a)) return *status;
  SignalThresholds t;
  t.window_ms = a.window_hours * kHourMs;

  const fs::path journal = a.events ? fs::path(*a.events) : mux_journal::pane_send_audit_events_path();
  auto store = event_store::try_store_path(journal);
  if (!store) {
    std::fprintf(stderr, "error: %s\n", store.error().text.c_str());
    return 1;
  }
  const std::string shown = text::utf8_lossy(store->native());
  std::error_code ec;
  // With the error code passed, a path that cannot be examined counts as a missing store instead
  // of throwing.
  if (!fs::is_regular_file(*store, ec)) {
    std::fprintf(stderr, "error: store %s does not exist\n", shown.c_str());
    return 1;
  }

  const std::int64_t window_start_ms = clamp128(static_cast<__int128>(now_ms()) - t.window_ms);
  // This check comes after the one for the store, so with both wrong the missing store is reported
  // and the status is 1, not 2.
  const auto since_day = day_before(now_ms() / 1000, a.pruned_days);
  if (!since_day) return usage_error("error: --pruned-days takes a positive integer");

  // The roll-up is read first, on a connection that lives only for this statement. Its error is
  // kept until the signals have been read, so a failure there is the one reported.
  Result<std::vector<event_store::RollupRow>, std::string> pruned = Err(std::string());
  if (auto c = event_store::open_read(*store))
    pruned = event_store::read_rollup(*c, *since_day);
  else
    pruned = Err(c.error().text);

  auto c = event_store::open_read(*store);
  if (!c) {
    std::fprintf(stderr, "error: %s\n", c.error().text.c_str());
    return 1;
  }
  auto signals = read_signals(*c, shown, window_start_ms, t);
  if (!signals) {
    std::fprintf(stderr, "error: %s\n", signals.error().c_str());
    return 1;
  }
  if (!pruned) {
    std::fprintf(stderr, "error: %s\n", pruned.error().c_str());
    return 1;
  }

  // From here on nothing can refuse the run, so a failed run leaves standard output empty.
  Json report = Json::object();
  report["store"] = shown;
  report["window_hours"] = a.window_hours;
  report["clean"] = signals->empty();
  Json list = Json::array();
  for (const Signal& s : *signals)
    list.push_back(Json{{"signal", s.signal}, {"subject", s.subject}, {"count", s.count}, {"detail", s.detail}});
  report["signals"] = std::move(list);
  report["pruned_days"] = a.pruned_days;
  Json rows = Json::array();
  for (const auto& r : *pruned)
    rows.push_back(Json{{"since_day", r.since_day},
                        {"type", r.type},
                        {"subject", r.subject},
                        {"stored", r.stored},
                        {"occurrences", r.occurrences}});
  report["pruned"] = std::move(rows);
  std::string line = json_text::compact_dumps(report, false);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Without `--check` a report with signals still exits 0.
  return a.check && !signals->empty() ? 3 : 0;
}

}  // namespace jiv::event_signals
