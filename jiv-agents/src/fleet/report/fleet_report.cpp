/*
 * Turns the fleet capacity report and its records into JSON, with one small writer for each record
 * type and the public report writer joining their results. Data flows one way, from the filled
 * structs into a JSON tree and then, in the member function at the end, into compact text. Numbers
 * that may be absent or non-finite pass through shared helpers that write null, so a key is
 * present whether or not it has a value. The order of the assignments is the order of the keys, so
 * moving a line changes the output.
 */
#include "fleet/report/fleet_report.h"

#include <cmath>

namespace jiv::fleet_load {

namespace {

// JSON has no form for NaN or infinity, so both become null here. The overload below unwraps an
// optional and comes back to this one, which means a present but non-finite value also ends as
// null.
Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json num(const std::optional<double>& v) { return v ? num(*v) : Json(nullptr); }
Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// For integers and booleans, which need no finite check. Sending them through the double helper
// would turn a count of 3 into 3.0 and true into 1.0.
template <class T>
Json whole(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json series_json(const SeriesCov& s) {
  Json out = Json::object();
  out["rows"] = s.rows;
  out["first"] = text(s.first);
  out["last"] = text(s.last);
  return out;
}

Json hour_json(const HourRow& h) {
  Json out = Json::object();
  out["hour"] = h.hour;
  out["claude"] = h.claude;
  out["subagent"] = h.subagent;
  out["codex"] = h.codex;
  out["cargo"] = h.cargo;
  out["pytest"] = h.pytest;
  out["refusals"] = h.refusals;
  out["load_15m_median"] = num(h.load_15m_median);
  out["busy_median"] = num(h.busy_median);
  out["compressor_gb_median"] = num(h.compressor_gb_median);
  out["swap_gb_median"] = num(h.swap_gb_median);
  out["live_workers_last"] = num(h.live_workers_last);
  return out;
}

Json slowdown_json(const SlowdownRow& s) {
  Json out = Json::object();
  out["ts"] = s.ts;
  out["session"] = s.session;
  out["harness"] = s.harness;
  out["text"] = s.text;
  // Without a nearby reading the key is still written, as null, so that a reader can tell "none
  // found" from a missing field.
  if (s.reading) {
    Json near = Json::object();
    near["load_15m"] = num(s.reading->load_15m);
    near["busy_pct"] = num(s.reading->busy_pct);
    near["offset_min"] = s.reading->offset_min;
    out["reading"] = std::move(near);
  } else {
    out["reading"] = nullptr;
  }
  return out;
}

Json coverage_json(const Coverage& c) {
  Json out = Json::object();
  out["readings"] = series_json(c.readings);
  out["refusals"] = series_json(c.refusals);
  out["live"] = series_json(c.live);
  out["memory"] = series_json(c.memory);
  out["no_reading"] = c.no_reading;
  out["unrecognized"] = c.unrecognized;
  out["skipped_no_ts"] = c.skipped_no_ts;
  out["journals"] = c.journals;
  out["fold"] = activity_fold::receipt_json(c.fold);
  return out;
}

Json holder_json(const HolderRow& h) {
  Json out = Json::object();
  out["name"] = h.name;
  out["latest_rss_mb"] = num(h.latest_rss_mb);
  out["max_rss_mb"] = num(h.max_rss_mb);
  out["max_at"] = h.max_at;
  out["session_id"] = text(h.session_id);
  return out;
}

Json stage_json(const StageRow& s) {
  Json out = Json::object();
  out["stage"] = s.stage;
  out["sessions_median"] = num(s.sessions_median);
  out["rss_mb_median"] = num(s.rss_mb_median);
  out["cpu_pct_median"] = num(s.cpu_pct_median);
  return out;
}

Json shape_json(const FleetShape& s) {
  Json out = Json::object();
  out["leads_median"] = num(s.leads_median);
  out["workers_median"] = num(s.workers_median);
  out["lead_ratio"] = num(s.lead_ratio);
  out["lead_ratio_review"] = whole(s.lead_ratio_review);
  out["merges"] = whole(s.merges);
  out["worker_seats_mean"] = num(s.worker_seats_mean);
  out["merges_per_worker_seat_day"] = num(s.merges_per_worker_seat_day);
  out["reason"] = s.reason;
  return out;
}

// An empty vector gives an empty array, not null, because the result starts out as an array and
// not as a default value, which would be null.
template <class T, class F>
Json list_json(const std::vector<T>& rows, F each) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(each(r));
  return out;
}

}  // namespace

// The first time is set once and the last is overwritten on each call, with no comparison of the
// two. Rows met as 10:00 and then 09:00 give first 10:00 and last 09:00.
void SeriesCov::note(const std::string& ts) {
  ++rows;
  if (!first) first = ts;
  last = ts;
}

Json reading_json(const Reading& r) {
  Json out = Json::object();
  out["ts"] = r.ts;
  out["ts_ms"] = r.ts_ms;
  out["busy_pct"] = num(r.busy_pct);
  out["band_pct"] = num(r.band_pct);
  out["cores"] = num(r.cores);
  out["verdict"] = r.verdict;
  out["load_15m"] = num(r.load_15m);
  out["runnable"] = num(r.runnable);
  out["processes"] = num(r.processes);
  return out;
}

Json bucket_json(const Bucket& b) {
  Json out = Json::object();
  out["label"] = b.label;
  out["top"] = b.top;
  out["hours"] = b.hours;
  out["load_15m_median"] = num(b.load_15m_median);
  out["over_share"] = num(b.over_share);
  out["compressor_gb_median"] = num(b.compressor_gb_median);
  out["swap_gb_median"] = num(b.swap_gb_median);
  return out;
}

Json report_json(const FleetReport& r) {
  Json out = Json::object();
  out["window_days"] = r.window_days;
  out["floor"] = r.floor;
  Json now = Json::object();
  now["reading"] = r.now.reading ? reading_json(*r.now.reading) : Json(nullptr);
  now["available_ram_gb"] = num(r.now.available_ram_gb);
  now["swap_used_pct"] = num(r.now.swap_used_pct);
  out["now"] = std::move(now);
  out["hours"] = list_json(r.hours, hour_json);
  out["slowdowns"] = list_json(r.slowdowns, slowdown_json);
  out["threshold"] = num(r.threshold);
  out["threshold_reason"] = r.threshold_reason;
  // An absent curve is null, while a curve that is present without buckets is an empty array; the
  // two cases stay apart in the output.
  out["curve"] = r.curve ? list_json(*r.curve, bucket_json) : Json(nullptr);
  out["curve_reason"] = r.curve_reason;
  out["cap"] = whole(r.cap);
  out["cap_reason"] = r.cap_reason;
  out["coverage"] = coverage_json(r.coverage);
  out["holders"] = list_json(r.holders, holder_json);
  out["stages"] = list_json(r.stages, stage_json);
  out["shape"] = shape_json(r.shape);
  return out;
}

std::string FleetReport::to_json() const {
  try {
    // Invalid UTF-8 in a session text or a name would make the default writer throw; the replace
    // handler puts the replacement character there instead, so one bad byte doesn't cost the whole
    // report. Valid non-ASCII text is written as it is, unescaped.
    return report_json(*this).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Catches whatever else can be thrown while the tree is built or written, such as a failed
    // allocation, so callers receive parseable JSON and no exception.
    return "{}";
  }
}

}  // namespace jiv::fleet_load
