/*
 * Times a pass against its deadline and keeps the list of finished legs. The caller pairs enter()
 * before a leg with done() after it; on an overrun enter() turns that list into a partial receipt
 * or text lines and returns true. Elapsed time counts from `started`, read through the same `now`
 * function as the checkpoints.
 */
#include "backlog/maintenance/ledger.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage_health/history.h"
#include "base/json_text/float_text.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

std::optional<double> Budget::remaining(const std::optional<MonoClock::time_point>& deadline, MonoClock::time_point now) {
  if (!deadline) return std::nullopt;
  // Catches the deadline itself as well as later times, so the result is never negative.
  if (now >= *deadline) return 0.0;
  return std::chrono::duration<double>(*deadline - now).count();
}

double round_tenth(double seconds) { return std::round(seconds * 10) / 10; }

std::string seconds_text(double seconds) {
  std::string out;
  json_text::append_shortest_float(out, seconds);
  return out;
}

Pass Pass::start(const Settings& settings, const Flags& flags, const Out& out) {
  Pass pass;
  pass.history_path = settings.history_path;
  pass.started = pass.now();
  pass.deadline = pass.started + std::chrono::seconds(settings.budget_seconds);
  pass.out = out;
  pass.flags = flags;
  return pass;
}

bool Pass::enter(const std::string& leg) {
  if (!deadline) return false;
  const auto at = now();
  // Being exactly at the deadline is not an overrun; the leg may still start.
  if (at <= *deadline) return false;
  // 1.25 s becomes 12.5, rounds to 13 and is reported as 1.3.
  const double elapsed = round_tenth(std::chrono::duration<double>(at - started).count());
  Json entry = Json::object();
  entry["scope"] = "maintain";
  entry["applied"] = flags.apply;
  entry["complete"] = false;
  entry["incomplete_leg"] = leg;
  entry["duration_s"] = elapsed;
  // Comes first, so a missing history path warns before the budget line.
  record_history(entry);
  out.err(fmt::format("budget exceeded in leg '{}' after {}s; {}/{} legs completed; results partial", leg,
                      seconds_text(elapsed), legs.size(), planned()));
  if (flags.json) {
    Json receipt = Json::object();
    receipt["complete"] = false;
    receipt["incomplete_leg"] = leg;
    receipt["duration_s"] = elapsed;
    Json completed = Json::object();
    // Keyed by leg name: a name given to done() twice would keep its last detail here, while
    // legs.size() counted both.
    for (const auto& [name, detail] : legs) completed[name] = detail;
    receipt["legs_completed"] = std::move(completed);
    std::string text;
    graph_store::write_value(receipt, 0, text);
    out.line(text);
  } else {
    for (const auto& [name, detail] : legs) out.line(fmt::format("  {}: {}", name, detail));
    out.line("results partial: the remaining legs never ran; re-run to finish");
  }
  return true;
}

void Pass::done(const std::string& leg, const std::string& detail) { legs.emplace_back(leg, detail); }

void Pass::done(const std::string& leg, std::size_t count) { legs.emplace_back(leg, std::to_string(count)); }

void Pass::record_history(const Json& entry) const {
  if (!history_path) {
    out.err("warning: maintain health-history append failed: no state directory resolves");
    return;
  }
  triage_health::append_history(entry, {}, *history_path, 90);
}

}  // namespace jiv::backlog::maintenance
