#include <charconv>
#include <iterator>
#include <unordered_set>
#include <string>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"
#include "fleet/load/internal/members.h"
#include "journal/event_store/journal_text.h"

namespace jiv::fleet_load {

namespace {

namespace fs = std::filesystem;
using internal::number_at;
using internal::text_at;

constexpr const char* kReadingPattern =
    R"(machine (\d+(?:\.\d+)?)% (?:of|crosses) band (\d+(?:\.\d+)?)% \((\d+(?:\.\d+)?) of (\d+(?:\.\d+)?) cores\) -> (\w+); load_15m (\d+(?:\.\d+)?|unavailable), (\d+|None) runnable of (\d+|None) processes)";

std::optional<double> to_f64(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const auto* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// The array's elements, moved out of the parsed line they came from.
std::vector<Json> take_array(Json* v) {
  if (!v || !v->is_array()) return {};
  auto& elements = v->get_ref<Json::array_t&>();
  return std::vector<Json>(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
}

void take_line(std::string_view line, std::unordered_set<std::string_view>& seen, EventPass& pass) {
  if (!seen.insert(line).second) return;
  auto row = json_text::parse(line);
  if (!row) return;
  auto type = text_at(*row, "type");
  if (!type) type = text_at(*row, "kind");
  const auto ts_text = text_at(*row, "ts");
  const auto at = ts_text ? time_text::parse_rfc3339(*ts_text) : std::nullopt;
  if (!at) {
    if (type) ++pass.skipped_no_ts;
    return;
  }
  if (!type) return;
  const std::string ts = time_text::rfc3339_seconds(*at);
  const std::int64_t ts_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  Json null_data = nullptr;
  Json* data_ptr = row->is_object() && row->contains("data") ? &(*row)["data"] : nullptr;
  Json& data = data_ptr ? *data_ptr : null_data;
  if (*type == "machine_sample") {
    SamplePoint s;
    s.ts = ts;
    s.ts_ms = ts_ms;
    s.leads = number_at(data, "leads");
    s.workers = number_at(data, "workers");
    Json* top = data.is_object() && data.contains("top_rss") ? &data["top_rss"] : nullptr;
    Json* sessions = data.is_object() && data.contains("sessions") ? &data["sessions"] : nullptr;
    s.has_sessions = sessions && sessions->is_array();
    s.top_rss = take_array(top);
    s.sessions = take_array(sessions);
    pass.samples.push_back(std::move(s));
    const auto compressor = number_at(data, "compressor_gb");
    const auto swap = number_at(data, "swap_used_gb");
    if (compressor && swap) {
      pass.memory_cov.note(ts);
      pass.memory.push_back(MemoryPoint{ts, ts_ms, *compressor, *swap});
    }
  } else if (*type == "spawn_gate_refused") {
    pass.refusals_cov.note(ts);
    pass.refusals.push_back(Point{ts, ts_ms, 1.0});
  } else if (*type == "control_plane_tick") {
    if (text_at(data, "arm") != std::optional<std::string>("machine_watch")) return;
    pass.readings_cov.note(ts);
    const std::string detail = text_at(data, "detail").value_or("");
    if (auto reading = parse_reading(detail, ts, ts_ms)) {
      pass.readings.push_back(std::move(*reading));
    } else if (text_at(data, "skip_reason") == std::optional<std::string>("machine_unreadable")) {
      ++pass.no_reading;
    } else if (detail.find("band") != std::string::npos) {
      ++pass.unrecognized;
    } else {
      ++pass.no_reading;
    }
  } else if (*type == "lead_checkin") {
    if (auto live = number_at(data, "live_workers")) {
      pass.live_cov.note(ts);
      pass.live.push_back(Point{ts, ts_ms, *live});
    }
  }
}

}  // namespace

const regex::Regex& reading_re() {
  static const regex::Regex re = *regex::Regex::compile(kReadingPattern);
  return re;
}

std::optional<Reading> parse_reading(std::string_view detail, const std::string& ts, std::int64_t ts_ms) {
  auto found = reading_re().find(detail);
  if (!found || !*found) return std::nullopt;
  const auto& m = **found;
  const auto busy = to_f64(m.group(1));
  const auto band = to_f64(m.group(2));
  const auto cores = to_f64(m.group(3));
  const auto verdict = m.group(5);
  if (!busy || !band || !cores || !verdict) return std::nullopt;
  Reading r;
  r.ts = ts;
  r.ts_ms = ts_ms;
  r.busy_pct = *busy;
  r.band_pct = *band;
  r.cores = *cores;
  r.verdict = std::string(*verdict);
  r.load_15m = to_f64(m.group(6));
  r.runnable = to_f64(m.group(7));
  r.processes = to_f64(m.group(8));
  return r;
}

EventPass event_pass(const std::vector<fs::path>& journals) {
  EventPass pass;
  // The set holds views into the journals' texts, which live as long as the pass.
  std::vector<std::string> texts;
  texts.reserve(journals.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& journal : journals) {
    texts.push_back(event_store::journal_text(
        journal, {"control_plane_tick", "spawn_gate_refused", "lead_checkin", "machine_sample"}));
    std::string_view rest = texts.back();
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      take_line(line, seen, pass);
    }
  }
  return pass;
}

}  // namespace jiv::fleet_load
