/*
 * Reduces the machine samples of a time window to a report: the largest memory holders, medians
 * per stage, and the balance of leads, workers and merges. Samples outside the window or without
 * sessions are dropped first, and when none is left only the reason is set and the store stays
 * unread. Otherwise one pass over the samples gathers figures by holder and stage, which are then
 * ranked and reduced. Merges are counted last, from the graph database, and divided by days and
 * mean worker seats.
 */
#include <algorithm>
#include <map>
#include <system_error>

#include "backlog/scoreboard/scoreboard.h"
#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"
#include "fleet/load/internal/members.h"
#include "graph/db/graph_meta.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"

namespace jiv::fleet_load {

namespace {

namespace fs = std::filesystem;
using internal::number_at;
using internal::text_at;

// A ship stamp as RFC 3339, else as a zone-less date-time read as UTC.
std::optional<std::int64_t> ship_ms(const std::string& text) {
  auto at = time_text::parse_rfc3339(text);
  // Text with a zone of its own has already parsed; "2026-12-20T10:00:00.5" has none and gets
  // through only with the "Z" added.
  if (!at) at = time_text::parse_rfc3339(text + "Z");
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

// Merges in the window: none when the store exists but cannot be read.
std::optional<std::uint64_t> merges_in(const fs::path& state_root, const Window& window) {
  const fs::path graph = state_layout::place(state_root, "graph.json");
  // The store lives in its database beside the graph's legacy name; neither
  // there is no backlog, which merged nothing.
  std::error_code ec;
  // With an error code `exists` returns false instead of throwing, so a path that cannot be probed
  // counts as absent.
  if (!fs::exists(backlog::database_path(graph), ec) && !fs::exists(graph, ec)) return 0;
  auto conn = backlog::read_connection(graph);
  if (!conn) return std::nullopt;
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "slug", "merge_status", "merged_at", "completed_at"};
  q.include_archived = true;
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!rows) return std::nullopt;
  std::uint64_t merges = 0;
  for (const Json& node : *rows) {
    if (!node.is_object()) continue;
    // The slug serves only when the `id` key is missing. An `id` that is not text does not fall
    // back to it, and the row is skipped.
    const auto id = node.contains("id") ? text_at(node, "id") : text_at(node, "slug");
    if (!id) continue;
    const Json verdict = scoreboard::classify_node(&node, *id, {}, {}, {}, {});
    // A merged row without a ship time in text is left out, since it cannot be placed in the
    // window.
    if (verdict.value("class", "") != "merged" || !verdict["ship_ts"].is_string()) continue;
    const auto at = ship_ms(verdict["ship_ts"].get<std::string>());
    if (at && window.holds(*at)) ++merges;
  }
  return merges;
}

}  // namespace

void summarize_samples(FleetReport& report, const EventPass& pass, const Window& window, std::uint64_t days,
                       const fs::path& state_root) {
  // These point into `pass.samples`, which must not change while they are in use.
  std::vector<const SamplePoint*> selected;
  for (const auto& s : pass.samples)
    if (s.has_sessions && window.holds(s.ts_ms)) selected.push_back(&s);
  FleetShape& shape = report.shape;
  if (selected.empty()) {
    shape.reason = "no machine_sample rows in this window";
    return;
  }

  // A holder's time of its largest figure is a sample's, copied once at the end.
  struct Holder {
    HolderRow row;
    const std::string* max_at = nullptr;
  };
  // Ordered by name, which later settles the order of holders with equal figures.
  std::map<std::string, Holder> holders;
  struct Triple {
    double sessions = 0, rss = 0, cpu = 0;
  };
  std::map<std::string, std::vector<Triple>> stages;
  // One sample's stages: a handful, so a list searched in place.
  std::vector<std::pair<const std::string*, Triple>> per;
  std::vector<double> leads, workers;
  for (const SamplePoint* s : selected) {
    for (const RssHolder& e : holders_of(pass, *s)) {
      const double rss = e.rss_mb;
      // The first sighting fixes the session id; later samples change only the figures. "Latest"
      // means last in the order of `pass.samples`, and `>=` gives a tied maximum the later
      // sample's time.
      auto it = holders.find(e.name);
      if (it == holders.end())
        it = holders.emplace(e.name, Holder{HolderRow{e.name, rss, rss, {}, e.session_id}, &s->ts}).first;
      Holder& h = it->second;
      h.row.latest_rss_mb = rss;
      if (rss >= h.row.max_rss_mb) {
        h.row.max_rss_mb = rss;
        h.max_at = &s->ts;
      }
    }
    per.clear();
    for (const SessionCost& e : costs_of(pass, *s)) {
      auto at = std::find_if(per.begin(), per.end(), [&](const auto& p) { return *p.first == e.stage; });
      if (at == per.end()) at = per.insert(per.end(), {&e.stage, Triple{}});
      Triple& t = at->second;
      t.sessions += 1;
      t.rss += e.rss_mb;
      t.cpu += e.cpu_pct;
    }
    // One triple per stage and sample: two sessions of 100 and 50 MB add {2, 150, cpu sum}. A
    // stage missing from a sample adds no zero, so its medians cover just the samples it appeared
    // in.
    for (const auto& [stage, t] : per) stages[*stage].push_back(t);
    if (s->leads) leads.push_back(*s->leads);
    if (s->workers) workers.push_back(*s->workers);
  }

  std::vector<HolderRow> rows;
  for (auto& [name, h] : holders) {
    h.row.max_at = *h.max_at;
    rows.push_back(std::move(h.row));
  }
  // Stable, so holders of equal size stay in the map's name order, and the cut to ten is the same
  // on each run.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HolderRow& a, const HolderRow& b) { return a.max_rss_mb > b.max_rss_mb; });
  if (rows.size() > 10) rows.resize(10);
  report.holders = std::move(rows);

  // Each figure's median is taken on its own, so the three in one row can come from different
  // samples.
  for (const auto& [stage, triples] : stages) {
    std::vector<double> sessions, rss, cpu;
    for (const auto& t : triples) {
      sessions.push_back(t.sessions);
      rss.push_back(t.rss);
      cpu.push_back(t.cpu);
    }
    report.stages.push_back(StageRow{stage, median_f64(sessions), median_f64(rss), median_f64(cpu)});
  }

  if (!leads.empty()) shape.leads_median = median_f64(leads);
  if (!workers.empty()) {
    shape.workers_median = median_f64(workers);
    double sum = 0;
    for (double w : workers) sum += w;
    shape.worker_seats_mean = sum / static_cast<double>(workers.size());
  }
  // The ratio needs workers above zero to divide by; the flag multiplies instead and is set even
  // at zero. With 1 lead, 4 workers give 0.25 and no flag, as 4 < 4 is false, while 3 workers
  // raise it.
  if (shape.leads_median && shape.workers_median) {
    if (*shape.workers_median > 0) shape.lead_ratio = *shape.leads_median / *shape.workers_median;
    shape.lead_ratio_review = *shape.workers_median < 4 * *shape.leads_median;
  }
  shape.merges = merges_in(state_root, window);
  // For example, 3 merges over 30 days with 2 mean seats give 3 / 30 / 2 = 0.05. An unreadable
  // store, no worker counts, zero seats or zero days leave the rate unset.
  if (shape.merges && shape.worker_seats_mean && *shape.worker_seats_mean > 0 && days > 0)
    shape.merges_per_worker_seat_day =
        static_cast<double>(*shape.merges) / static_cast<double>(days) / *shape.worker_seats_mean;
  shape.reason = std::to_string(selected.size()) + " sample rows";
}

}  // namespace jiv::fleet_load
