/*
 * Reads date texts into instants, finds week starts in a given zone, and builds the flow summary:
 * deliveries per week, cycle times, open pull requests and waiting work. The summary fixes `now`
 * and the window start first, then lists the weeks, and only then sorts the verdicts into them.
 * Instants and local times are both whole seconds but must not be mixed; the zone converts between
 * them. An item without a readable date is left out of the figures that need it, while an unusable
 * window makes the whole summary unavailable.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backlog/scoreboard/local_time.h"
#include "backlog/scoreboard/members.h"
#include "backlog/scoreboard/scoreboard.h"
#include "base/time_text/time_text.h"

namespace jiv::scoreboard {

namespace lt = local_time;
namespace mb = members;

namespace {

constexpr std::int64_t kWeek = 7 * lt::kDay;

std::int64_t clock_now() {
  const auto since = time_text::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

std::optional<std::string> local_date_of(std::int64_t instant, const zone_time::Zone& zone) {
  auto local = lt::to_local(instant, zone);
  if (!local) return std::nullopt;
  return lt::date_text(lt::day_of(*local));
}

// "%:z": a sign, two-digit hours, a colon and two-digit minutes.
std::string offset_text(std::int64_t offset) {
  // The sign is taken off before dividing: -12600 gives 3 hours and 1800 / 60 = 30 minutes, so
  // "-03:30". Read from the hours alone, it would be lost for -1800, which is "-00:30".
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

Json date_or_null(const std::optional<std::string>& d) { return d ? Json(*d) : Json(nullptr); }

// A pull-request number worth the name: non-empty text, or an integer that fits.
bool has_pr_number(const Json& v) {
  const Json* pr = mb::at(v, "pr_number");
  if (!pr) return false;
  if (pr->is_string()) return !pr->get_ref<const std::string&>().empty();
  return mb::int64_of(pr).has_value();
}

Json status_object(const std::vector<const Json*>& set, std::int64_t now, const zone_time::Zone& zone) {
  Json out = Json::object();
  out["count"] = static_cast<std::uint64_t>(set.size());
  out["oldest_age_days"] = oldest_age_days(set, now, zone);
  return out;
}

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

// Text with an offset names an instant by itself: 12:00 at +02:00 is 10:00 UTC. Text without one
// is read in `zone`, and a local time the zone cannot turn into an instant gives none.
std::optional<std::int64_t> iso_secs(std::string_view text, const zone_time::Zone& zone) {
  if (auto r = lt::read_rfc3339(text)) {
    const std::int64_t instant = r->local - *r->offset;
    if (!lt::placeable(instant)) return std::nullopt;
    return instant;
  }
  if (auto local = lt::read_naive_datetime(text)) return zone.unique_instant(*local);
  return std::nullopt;
}

std::optional<std::int64_t> iso_secs(std::string_view text) { return iso_secs(text, lt::system_zone()); }

// Gives the date of the Monday that starts the instant's week; a Wednesday moves back two days.
// The zone decides the week, since late Sunday in UTC can already be Monday elsewhere.
std::optional<std::string> week_start_of(std::int64_t instant, const zone_time::Zone& zone) {
  auto local = lt::to_local(instant, zone);
  if (!local) return std::nullopt;
  const std::int64_t day = lt::day_of(*local);
  const std::int64_t monday = day - lt::days_after_monday(day);
  if (!lt::placeable(monday * lt::kDay)) return std::nullopt;
  return lt::date_text(monday);
}

// Finds the same Monday as week_start_of, but as the instant of its local midnight. Keep the two
// in step: flow lists its weeks from this one and looks deliveries up by the other.
std::optional<std::int64_t> week_start_secs(std::int64_t instant, const zone_time::Zone& zone) {
  auto local = lt::to_local(instant, zone);
  if (!local) return std::nullopt;
  const std::int64_t day = lt::day_of(*local);
  const std::int64_t monday = day - lt::days_after_monday(day);
  if (!lt::placeable(monday * lt::kDay)) return std::nullopt;
  return zone.unique_instant(monday * lt::kDay);
}

// Null means that no entry has a readable date at or before `now`; 0 means that the oldest is less
// than a day old.
Json oldest_age_days(const std::vector<const Json*>& entries, std::int64_t now, const zone_time::Zone& zone) {
  std::optional<std::int64_t> oldest;
  for (const Json* e : entries) {
    auto created = mb::text(*e, "created_at");
    if (!created) continue;
    auto c = iso_secs(*created, zone);
    if (!c || *c > now) continue;
    oldest = std::max(oldest.value_or(0), now - *c);
  }
  if (!oldest) return nullptr;
  // Whole days, rounded down: 36 hours gives 1.
  return *oldest / lt::kDay;
}

Json flow(const std::map<std::string, const Json*>& index, const std::vector<const Json*>& records,
          const Verdicts& verdicts, const std::optional<std::string>& now_text, std::int64_t since_days,
          const std::vector<std::string>& done_reasons, const zone_time::Zone& zone) {
  std::int64_t now = 0;
  // A missing or unreadable `now` falls back to the clock here, whereas survival reports itself
  // unavailable.
  if (auto given = now_text ? iso_secs(*now_text, zone) : std::nullopt)
    now = *given;
  else
    now = clock_now();
  if (since_days <= 0) return mb::unavailable("non-positive window");
  // A look-back that leaves 64-bit seconds has no start to place in the calendar.
  auto span = lt::checked_mul(since_days, lt::kDay);
  std::int64_t start = 0;
  if (!span || __builtin_sub_overflow(now, *span, &start)) return mb::unavailable("no usable window start");
  // The list starts at the Monday on or before the window start, so the first week may reach back
  // beyond the window.
  auto first_monday = week_start_secs(start, zone);
  if (!first_monday) return mb::unavailable("no usable window start");
  auto last_monday = week_start_secs(now, zone);
  if (!last_monday) return mb::unavailable("no usable now");
  auto first_local = lt::to_local(*first_monday, zone);
  auto last_local = lt::to_local(*last_monday, zone);
  if (!first_local || !last_local) return mb::unavailable("no usable window start");

  Json weeks = Json::array();
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;  // code, doc
  std::vector<std::pair<std::string, bool>> week_list;
  // Steps by calendar day and asks the zone for each midnight, because adding a fixed number of
  // seconds would drift off midnight when the clocks change. A 28-day window ending on a Wednesday
  // lists five Mondays.
  for (std::int64_t d = lt::day_of(*first_local); d <= lt::day_of(*last_local); d += 7) {
    auto midnight = zone.unique_instant(d * lt::kDay);
    // A Monday whose midnight does not exist ends the list.
    if (!midnight) break;
    const std::string text = lt::date_text(d);
    // A week is partial when the window opens after its start or `now` comes before its end. In a
    // 28-day window ending on a Wednesday, those are the first and last of the five.
    const bool partial = *midnight < start || now < *midnight + kWeek;
    week_list.emplace_back(text, partial);
    // Each listed week starts at zero, so one without deliveries still appears.
    counts.emplace(text, std::make_pair(0u, 0u));
  }

  std::uint64_t code_total = 0, doc_total = 0, without_entry = 0;
  std::vector<double> cycle;
  for (const auto& [id, v] : verdicts) {
    const bool delivered = mb::is_true(mb::at(v, "delivered"));
    // Counted ahead of the tests below, so a delivery known only from rows shows up in the
    // coverage even when it is unconfirmed and stays out of the totals.
    if (delivered && mb::is_false(mb::at(v, "node_known"))) ++without_entry;
    if (!delivered || !mb::is_true(mb::at(v, "confirmed"))) continue;
    auto ship = mb::text(v, "ship_ts");
    if (!ship) continue;
    auto s = iso_secs(*ship, zone);
    // Both ends of the window count as inside.
    if (!s || *s < start || *s > now) continue;
    const auto cls = mb::text(v, "class");
    // Whatever is not a doc delivery counts as code, `delivered_delivery` included.
    const bool doc = cls && *cls == "delivered_doc";
    // Only a listed week gets the count, but the totals below grow either way, so the weeks can
    // add up to less than the total.
    if (auto week = week_start_of(*s, zone)) {
      if (auto it = counts.find(*week); it != counts.end()) ++(doc ? it->second.second : it->second.first);
    }
    ++(doc ? doc_total : code_total);
    if (cls && *cls == "merged") {
      auto entry = index.find(id);
      // From here on, leaving early skips only the cycle time; the delivery has already been
      // counted.
      if (entry == index.end()) continue;
      auto created = mb::text(*entry->second, "created_at");
      auto c = created ? iso_secs(*created, zone) : std::nullopt;
      if (!c) continue;
      const double days = static_cast<double>(*s - *c) / static_cast<double>(lt::kDay);
      if (days >= 0) cycle.push_back(days);
    }
  }
  for (const auto& [text, partial] : week_list) {
    Json w = Json::object();
    w["week_start"] = text;
    w["code"] = counts[text].first;
    w["doc"] = counts[text].second;
    w["partial"] = partial;
    weeks.push_back(std::move(w));
  }

  // Finished rows in the window that have a pull request but name no node, so no verdict accounts
  // for them.
  std::uint64_t unlinked = 0;
  for (const Json* r : records) {
    if (mb::nonempty_text(*r, "graph_node_id")) continue;
    if (!has_pr_number(*r)) continue;
    auto reason = mb::nonempty_text(*r, "termination_reason");
    if (!reason || std::find(done_reasons.begin(), done_reasons.end(), *reason) == done_reasons.end()) continue;
    auto completed = mb::nonempty_text(*r, "completed");
    auto c = completed ? iso_secs(*completed, zone) : std::nullopt;
    if (!c || *c < start || *c > now) continue;
    ++unlinked;
  }

  Json cycle_out = Json::object();
  if (cycle.empty()) {
    cycle_out = mb::unavailable("no merged PR with created_at and merged_at in window");
  } else {
    std::stable_sort(cycle.begin(), cycle.end());
    const std::size_t n = cycle.size();
    // An even count averages the middle two: 1, 2, 4, 10 gives (2 + 4) / 2 = 3.
    const double median = n % 2 == 1 ? cycle[n / 2] : (cycle[n / 2 - 1] + cycle[n / 2]) / 2.0;
    // Nearest rank: for 1, 2, 4, 10, 0.85 * 4 = 3.4 rounds up to rank 4, which is index 3 and the
    // value 10. The clamp that follows keeps the index within the list.
    auto rank = static_cast<std::size_t>(std::ceil(0.85 * static_cast<double>(n)));
    const std::size_t at = std::min(rank == 0 ? 0 : rank - 1, n - 1);
    cycle_out["median_days"] = one_decimal(median);
    cycle_out["p85_days"] = one_decimal(cycle[at]);
    cycle_out["n"] = static_cast<std::uint64_t>(n);
  }

  std::vector<const Json*> open_prs, in_progress, in_review, blocked;
  // Open pull requests are picked separately from the status lists, so one entry can be both an
  // open pull request and blocked.
  for (const auto& [id, e] : index) {
    const auto status = mb::text(*e, "status");
    if (has_pr_number(*e) && mb::text(*e, "merge_status") != std::optional<std::string_view>("merged") &&
        !mb::has(*e, "merged_at") && status != std::optional<std::string_view>("done") &&
        status != std::optional<std::string_view>("superseded"))
      open_prs.push_back(e);
    if (status == std::optional<std::string_view>("in_progress")) in_progress.push_back(e);
    if (status == std::optional<std::string_view>("in_review")) in_review.push_back(e);
    if (status == std::optional<std::string_view>("blocked")) blocked.push_back(e);
  }

  Json out = Json::object();
  out["available"] = true;
  Json window = Json::object();
  window["since_days"] = since_days;
  window["start"] = date_or_null(local_date_of(start, zone));
  window["end"] = date_or_null(local_date_of(now, zone));
  window["week_start"] = "monday";
  // The offset holds for `now` only; a window that crosses a clock change may have started under
  // another one.
  window["tz_offset"] = lt::placeable(now) ? Json(offset_text(zone.offset_at(now))) : Json(nullptr);
  out["window"] = std::move(window);
  Json deliveries = Json::object();
  deliveries["total"] = code_total + doc_total;
  deliveries["code"] = code_total;
  deliveries["doc"] = doc_total;
  deliveries["weeks"] = std::move(weeks);
  out["deliveries"] = std::move(deliveries);
  out["cycle"] = std::move(cycle_out);
  out["open_prs"] = status_object(open_prs, now, zone);
  Json waiting = Json::object();
  waiting["in_progress"] = status_object(in_progress, now, zone);
  waiting["in_review"] = status_object(in_review, now, zone);
  waiting["blocked"] = status_object(blocked, now, zone);
  out["waiting"] = std::move(waiting);
  Json coverage = Json::object();
  coverage["nodes"] = static_cast<std::uint64_t>(index.size());
  coverage["rows"] = static_cast<std::uint64_t>(records.size());
  // Adds two kinds of gap: finished rows that name no node, and delivered nodes that have no
  // entry.
  coverage["unlinked"] = unlinked + without_entry;
  coverage["age_basis"] = "node created_at";
  out["coverage"] = std::move(coverage);
  return out;
}

}  // namespace jiv::scoreboard
