#include "fleet/capacity/capacity.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/machine/machine.h"
#include "os/safe_read/safe_read.h"

namespace jiv::capacity {

Effective effective(const std::filesystem::path&, std::uint32_t max_live) {
  // No learned slot count is kept on this machine yet, so the ceiling stands, unproven.
  Effective e;
  e.ceiling = max_live == 0 ? 1 : max_live;
  e.effective = e.ceiling;
  return e;
}

std::string clause(const Effective& e) {
  if (!e.known) return fmt::format("max_live {} (effective cap unknown, using ceiling)", e.ceiling);
  return fmt::format("effective cap {} of {}", e.effective, e.ceiling);
}

}  // namespace jiv::capacity

namespace jiv::machine_sample {

namespace {
constexpr std::uint64_t kTail = 8ull << 20;
}

std::optional<json_text::Json> newest(const std::filesystem::path& journal) {
  std::error_code ec;
  auto size = std::filesystem::file_size(journal, ec);
  if (ec) return std::nullopt;
  std::uint64_t from = size > kTail ? size - kTail : 0;
  auto text = safe_read::read_regular_span(journal, from, static_cast<std::size_t>(size - from));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  // A read from inside the file starts in the middle of a line.
  if (from > 0) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::optional<json_text::Json> best;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!text::contains(line, "\"machine_sample\"")) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || *type != "machine_sample") continue;
    best = std::move(*v);
  }
  return best;
}

json_text::Json refusal_sample(const std::filesystem::path& journal, double now_secs) {
  json_text::Json load = nullptr;
  if (auto l = machine::read_loadavg()) load = l->load_1m;
  json_text::Json out = json_text::Json::object();
  auto row = newest(journal);
  if (!row) {
    out["id"] = nullptr;
    out["reason"] = "no machine_sample row yet";
    out["load_1m_now"] = load;
    return out;
  }
  const auto& data = row->contains("data") && (*row)["data"].is_object() ? (*row)["data"] : *row;
  out["id"] = row->contains("event_id") ? (*row)["event_id"] : json_text::Json(nullptr);
  json_text::Json age = nullptr;
  auto ts = row->find("_ts") != row->end() ? row->find("_ts") : row->find("ts");
  if (ts != row->end() && ts->is_string())
    if (auto t = time_text::parse_rfc3339(ts->get<std::string>()))
      age = static_cast<std::int64_t>(now_secs - static_cast<double>(time_text::unix_secs_or_zero(*t)));
  out["age_s"] = age;
  for (const char* k : {"verdict", "busy_fraction", "load_15m", "compressor_gb", "swap_used_gb"})
    if (data.contains(k)) out[k] = data[k];
  out["load_1m_now"] = load;
  return out;
}

json_text::Json sample_data(const json_text::Json& row) {
  json_text::Json data = row.is_object() && row.contains("data") ? row["data"] : json_text::Json(nullptr);
  if (data.is_object() && row.contains("ts") && row["ts"].is_string()) data["_ts"] = row["ts"];
  return data;
}

std::string display(const json_text::Json* value, int decimals) {
  if (!value || !value->is_number()) return "unmeasured";
  return fmt::format("{:.{}f}", value->get<double>(), decimals);
}

std::string percent(const json_text::Json* value) {
  if (!value || !value->is_number()) return "unmeasured";
  return fmt::format("{:.0f}", value->get<double>() * 100);
}

namespace {

const json_text::Json* member(const json_text::Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<double> number(const json_text::Json& data, const char* key) {
  auto* v = member(data, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string count(const json_text::Json& data, const char* key) {
  auto* v = member(data, key);
  if (!v) return "unmeasured";
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::to_string(v->get<std::int64_t>());
  return "unmeasured";
}

std::int64_t age_secs(const json_text::Json& data, std::chrono::system_clock::time_point now) {
  if (auto* ts = member(data, "_ts"); ts && ts->is_string()) {
    if (auto at = time_text::parse_rfc3339(ts->get<std::string>())) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
      return secs < 0 ? 0 : secs;
    }
  }
  // The writer's own age figure stands in when the event time is missing.
  if (auto* a = member(data, "age_s"); a && a->is_number_integer() && !a->is_number_unsigned())
    return a->get<std::int64_t>();
  if (auto* a = member(data, "age_s"); a && a->is_number_unsigned() && a->get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(a->get<std::uint64_t>());
  return 0;
}

}  // namespace

std::string footer_line(const json_text::Json& data, std::chrono::system_clock::time_point now) {
  auto* verdict = member(data, "verdict");
  auto load = number(data, "load_15m"), cores = number(data, "cores");
  std::string per_core = load && cores ? fmt::format("{:.1f}", *load / *cores) : std::string("unmeasured");
  std::string line = fmt::format(
      "{}% busy ({}% sys) of {} cores against band {}% -> {} \u00b7 load_15m {} ({} per core, band {}) \u00b7 {} "
      "runnable "
      "of {} processes \u00b7 {} zombies \u00b7 compressor {} GB \u00b7 swap {} of {} GB \u00b7 sampled {}s ago",
      percent(member(data, "busy_fraction")), percent(member(data, "sys_fraction")), display(member(data, "cores"), 0),
      percent(member(data, "busy_band")),
      verdict && verdict->is_string() ? verdict->get<std::string>() : std::string("unreadable"),
      display(member(data, "load_15m"), 1), per_core, display(member(data, "load_band_per_core"), 0),
      count(data, "runnable"), count(data, "processes"), count(data, "zombies"),
      display(member(data, "compressor_gb"), 1), display(member(data, "swap_used_gb"), 1),
      display(member(data, "swap_total_gb"), 1), age_secs(data, now));
  auto b = machine_load::budget(cores, number(data, "total_mem_gb"), member(data, "sessions"));
  line +=
      fmt::format(" \u00b7 budget max_live {} ({} leads + {} workers; {})", b.max_live, b.leads, b.workers, b.basis);
  return line;
}

}  // namespace jiv::machine_sample

namespace jiv::machine_load {

std::optional<double> percentile75(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  // A NaN compares equal to everything, so it stays where it stands.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  auto n = values.size();
  auto idx = static_cast<std::size_t>(std::ceil(0.75 * static_cast<double>(n))) - 1;
  return values[idx];
}

LoadBudget budget(std::optional<double> cores, std::optional<double> total_mem_gb, const json_text::Json* sessions) {
  std::vector<double> rss, cpu;
  if (sessions && sessions->is_array())
    for (const auto& s : *sessions) {
      if (!s.is_object()) continue;
      auto r = s.find("rss_mb"), c = s.find("cpu_pct");
      if (r == s.end() || c == s.end() || !r->is_number() || !c->is_number()) continue;
      rss.push_back(r->get<double>());
      cpu.push_back(c->get<double>());
    }
  LoadBudget b;
  double mem_each = 2.4, cpu_each = 0.5;
  b.basis = "band default";
  // Fewer than three sessions say too little about what one costs.
  if (rss.size() >= 3) {
    b.basis = "measured p75";
    mem_each = *percentile75(std::move(rss)) / 1024;
    cpu_each = *percentile75(std::move(cpu));
  }
  double c = cores.value_or(8), mem = total_mem_gb.value_or(32);
  // A quarter of the memory, at least 8 GB, stays for everything else.
  double mem_cap = std::floor((mem - std::max(0.25 * mem, 8.0)) / mem_each);
  double cpu_cap = std::floor(c / cpu_each);
  double cap = std::isnan(mem_cap) ? cpu_cap : std::isnan(cpu_cap) ? mem_cap : std::min(mem_cap, cpu_cap);
  if (std::isnan(cap) || cap < 1) cap = 1;
  b.max_live = cap >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(cap);
  auto leads = static_cast<std::uint32_t>(std::llround(static_cast<double>(b.max_live) / 5));
  b.leads = std::max<std::uint32_t>(leads, 1);
  b.workers = b.max_live - b.leads;
  return b;
}

}  // namespace jiv::machine_load

namespace jiv::machine_watch {

std::optional<std::string> brake_holds() {
  std::filesystem::path path;
  if (auto p = env::nonempty("JIV_MACHINE_BRAKE")) {
    path = *p;
  } else {
    auto home = env::nonempty("HOME");
    std::filesystem::path root = home ? std::filesystem::path(*home) / ".jiv" : std::filesystem::path(".jiv");
    path = state_layout::place(root, "machine-brake.json");
  }
  auto text = safe_read::read_regular(path, 1 << 20);
  if (!text) return std::nullopt;
  auto v = json_text::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto until = v->find("until_epoch");
  if (until == v->end() || !until->is_number_unsigned()) return std::nullopt;
  auto now = time_text::now_epoch_secs();
  auto end = until->get<std::uint64_t>();
  if (now >= end) return std::nullopt;
  std::string reason = "unspecified";
  if (auto r = v->find("reason"); r != v->end() && r->is_string()) reason = r->get<std::string>();
  return fmt::format("machine runaway brake holds ({}s left): {}", end - now, reason);
}

}  // namespace jiv::machine_watch
