/*
 * Computes what the machine watch needs for one verdict: limits read from the configuration, the
 * usual process count from recent history, and a verdict word with its message. A missing setting,
 * or one of the wrong type, gives a built-in value. decide takes the sample, baseline and bands
 * from its caller, applies its rules in a fixed order and uses the text helpers for the message.
 * Nothing is stored here between calls.
 */
#include "daemon/machine_watch/arm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "config/agents_config/agents_config.h"

namespace jiv::machine_watch::arm {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

std::optional<agents_config::ConfigValue> setting(const fs::path& start, const char* group, const char* key) {
  return agents_config::config_lookup(start, {"resource_meter", group, key});
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// Rounded half away from zero and printed without decimals.
std::string whole_text(double x) { return fixed(std::round(x) + 0.0, 0); }

}  // namespace

fs::path config_start() {
  std::error_code ec;
  // The error-code overload is used so that a working directory that cannot be read gives an empty
  // path, not an exception.
  auto here = fs::current_path(ec);
  return ec ? fs::path() : here;
}

double busy_fraction_threshold(const fs::path& start) {
  // An integer 1 does not count as a float here, so it gives 0.9 while 1.0 is taken. NaN fails the
  // range check too.
  if (auto v = setting(start, "thresholds", "cpu_busy_fraction"))
    if (auto f = v->as_float(); f && *f > 0 && *f <= 1) return *f;
  return 0.9;
}

double runaway_load_per_core(const fs::path& start) {
  if (auto v = setting(start, "thresholds", "runaway_load_per_core")) {
    if (auto f = v->as_float(); f && *f > 0) return *f;
    if (auto i = v->as_integer(); i && *i >= 1) return static_cast<double>(*i);
  }
  return 4.0;
}

namespace {
std::chrono::seconds positive_seconds(const fs::path& start, const char* key, std::int64_t fallback) {
  if (auto v = setting(start, "thresholds", key))
    if (auto i = v->as_integer(); i && *i > 0) return std::chrono::seconds(*i);
  return std::chrono::seconds(fallback);
}
}  // namespace

std::chrono::seconds runaway_load_hold(const fs::path& start) {
  return positive_seconds(start, "runaway_load_hold_seconds", 600);
}

std::chrono::seconds hot_escalation(const fs::path& start) {
  return positive_seconds(start, "hot_escalation_seconds", 1800);
}

std::uint64_t throttle_minutes(const fs::path& start) {
  // Out-of-range integers are clamped, not replaced by the default: -5 gives 0 and 20000 gives
  // 10080. Clamping before the cast keeps a negative from wrapping to a huge count.
  if (auto v = setting(start, "notifications", "throttle_minutes"))
    if (auto i = v->as_integer()) return static_cast<std::uint64_t>(std::clamp<std::int64_t>(*i, 0, 10080));
  return 60;
}

WatchThresholds thresholds(const fs::path& start) {
  // Filled by position: two of the fields are seconds, so swapping them would still compile.
  return WatchThresholds{runaway_load_per_core(start), runaway_load_hold(start), hot_escalation(start)};
}

std::optional<std::uint64_t> process_baseline(const std::vector<std::pair<Instant, std::uint64_t>>& history,
                                              Instant now) {
  const auto hour = std::chrono::seconds(3600);
  // An instant an hour before the clock's range cannot be formed.
  if (now.time_since_epoch() < Instant::duration::min() + std::chrono::duration_cast<Instant::duration>(hour))
    return std::nullopt;
  const Instant since = now - hour;
  std::uint64_t sum = 0, n = 0;
  for (const auto& [at, count] : history)
    if (at >= since) sum += count, ++n;
  if (n < 4) return std::nullopt;
  // 100, 110, 90 and 120 give 420 / 4 = 105. Integer division cuts 1 / 4 to 0, which becomes 1,
  // because decide ignores a baseline of 0.
  const std::uint64_t mean = sum / n;
  return mean == 0 ? 1 : mean;
}

std::string num(double x) {
  const double r = std::round(x);
  // 3.98 is within 0.05 of 4 and prints as 4; 2.5 keeps its decimal. For -0.04 the rounded value
  // is negative zero, and the 0.0 added in whole_text makes it print 0, not -0.
  if (std::fabs(x - r) <= 0.05) return whole_text(x);
  return fixed(x, 1);
}

std::string span(std::uint64_t seconds) {
  if (seconds < 90) return std::to_string(seconds) + " seconds";
  // Adding 30 rounds to the nearest minute: 90 gives 120 / 60 = 2, and 629 gives 659 / 60 = 10.
  return std::to_string((seconds + 30) / 60) + " minutes";
}

std::string busy_text(std::optional<double> busy_fraction) {
  if (!busy_fraction) return "unavailable";
  return fixed(*busy_fraction * 100.0, 1) + "%";
}

std::string busy_cores_text(std::optional<double> busy_fraction, std::optional<double> cores) {
  if (!busy_fraction || !cores) return "unknown";
  return whole_text(*busy_fraction * *cores);
}

std::string cores_text(std::optional<double> cores) { return cores ? whole_text(*cores) : "unknown"; }

std::string top_groups_text(const Json* top_names) {
  if (!top_names || !top_names->is_array()) return "unmeasured";
  std::string out;
  int n = 0;
  for (const auto& row : *top_names) {
    if (n == 3) break;
    if (!row.is_object()) continue;
    auto name = row.find("name");
    auto count = row.find("count");
    if (name == row.end() || !name->is_string() || count == row.end()) continue;
    // A count may be held as signed or unsigned. Negative ones are refused, since reading them as
    // unsigned below would wrap.
    if (!count->is_number_unsigned() && !(count->is_number_integer() && count->get<std::int64_t>() >= 0)) continue;
    if (n++) out += ", ";
    out += name->get<std::string>() + " x" + std::to_string(count->get<std::uint64_t>());
  }
  return n ? out : "unmeasured";
}

std::pair<std::string, std::string> decide(const machine_sample::probe::MachineSample& s,
                                           std::optional<std::uint64_t> baseline, double busy_band,
                                           double load_band_per_core) {
  // Swap comes first and wins over the other rules. The total must be above 0 for the division,
  // and exactly half, 4.0 of 8.0, does not trip it.
  if (s.swap_used_gb && s.swap_total_gb && *s.swap_total_gb > 0 && *s.swap_used_gb / *s.swap_total_gb > 0.5)
    return {"runaway", "Machine out of memory: " + fixed(*s.swap_used_gb, 1) + " of " + fixed(*s.swap_total_gb, 1) +
                           " GB of swap in use (fine is under half)"};
  if (baseline && *baseline > 0 && s.processes &&
      static_cast<double>(*s.processes) > 2.0 * static_cast<double>(*baseline))
    return {"runaway", "Machine overloaded: " + std::to_string(*s.processes) +
                           " processes running, more than twice the usual " + std::to_string(*baseline) +
                           " over the last hour"};
  std::string verdict;
  // Hot needs just the busy fraction; calm also needs load and cores, or the verdict is
  // unreadable. load_band_per_core has no part in the choice and appears in the message only.
  if (!s.busy_fraction)
    verdict = "unreadable";
  else if (*s.busy_fraction > busy_band)
    verdict = "hot";
  else if (!s.load_15m || !s.cores)
    verdict = "unreadable";
  else
    verdict = "calm";
  // Mux findings replace calm and unreadable, but a hot verdict is kept.
  if (verdict != "hot" && s.mux_issues && s.mux_issues->is_array() && !s.mux_issues->empty())
    return {"mux", "mux owner/socket issue: " + std::to_string(s.mux_issues->size()) + " finding(s)"};
  if (!s.busy_fraction) return {verdict, "Machine unclear: CPU use is not readable (host CPU ticks unavailable)"};
  const char* word = verdict == "hot" ? "busy" : verdict == "calm" ? "calm" : "unclear";
  const std::string per_core = s.load_15m && s.cores ? num(*s.load_15m / *s.cores) : "unknown";
  const auto count = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "unknown"; };
  const Json* names = s.top_names ? &*s.top_names : nullptr;
  std::string msg = std::string("Machine ") + word + ": " + busy_cores_text(s.busy_fraction, s.cores) + " of " +
                    cores_text(s.cores) + " cores busy (CPU " + busy_text(s.busy_fraction) + ", fine is under " +
                    whole_text(busy_band * 100.0) + "%), about " + per_core + " jobs per core waiting (fine is under " +
                    num(load_band_per_core) + "); top groups " + top_groups_text(names) + "; " + count(s.runnable) +
                    " of " + count(s.processes) + " processes running";
  return {verdict, msg};
}

}  // namespace jiv::machine_watch::arm
