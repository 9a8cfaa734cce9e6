/*
 * Builds the health monitor's configuration by laying the user's settings over a defaults
 * document, and reads integer thresholds out of the result. Merging does not check types, so a
 * user value of any kind can replace a default; `thresh_i` therefore tests every step down to the
 * number and falls back when one does not fit.
 */
#include "backlog/triage_health/hm_config.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/settings.h"

namespace jiv::backlog::triage_health {

Json hm_defaults() {
  Json thresholds = Json::object();
  thresholds["idea_pile_depth"] = 25;
  thresholds["stale_ready_days"] = 30;
  thresholds["failure_prone_attempts"] = 2;
  thresholds["collision_count"] = 3;
  thresholds["project_cwd_mismatch"] = 0;
  // A share, kept floating so it reads back as 1.0.
  thresholds["orphan_feature_rate"] = 1.0;
  Json notifications = Json::object();
  notifications["surfaces"] = Json::array({"terminal"});
  notifications["throttle_minutes"] = 60;
  Json history = Json::object();
  history["enabled"] = true;
  history["retain_days"] = 90;
  Json d = Json::object();
  d["enabled"] = true;
  d["thresholds"] = std::move(thresholds);
  d["notifications"] = std::move(notifications);
  d["history"] = std::move(history);
  return d;
}

// Recurses only where both sides hold an object. Otherwise the overlay's value replaces the old
// one, null and arrays included: `[1,2]` under `[9]` becomes `[9]`. The overlay is taken by value
// so that its members can be moved out.
void deep_merge_health(Json& base, Json overlay) {
  if (!base.is_object() || !overlay.is_object()) return;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto have = base.find(it.key());
    if (have != base.end() && have->is_object() && it->is_object()) deep_merge_health(*have, std::move(*it));
    else base[it.key()] = std::move(*it);
  }
}

Json hm_config() {
  Json settings = advance_settings::load_merged(std::nullopt);
  Json config = hm_defaults();
  // A `health_monitor` that is not an object, such as the text `off`, leaves the defaults
  // untouched.
  if (auto it = settings.find("health_monitor"); settings.is_object() && it != settings.end() && it->is_object())
    deep_merge_health(config, std::move(*it));
  return config;
}

int64_t thresh_i(const Json& config, std::string_view name, int64_t fallback) {
  if (!config.is_object()) return fallback;
  auto t = config.find("thresholds");
  if (t == config.end() || !t->is_object()) return fallback;
  auto v = t->find(name);
  if (v == t->end()) return fallback;
  // Must come before the integer test, which is true for unsigned numbers as well and would let
  // one above the signed range wrap.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // Past the signed range the value saturates, as its floating form would.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double x = v->get<double>();
    if (std::isnan(x)) return 0;
    // This bound is 2^63, one past the largest signed value, hence `>=`. The lower bound, -2^63,
    // is itself representable, hence `<`. Casting a double outside the range would be undefined.
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(x));
  }
  return fallback;
}

}  // namespace jiv::backlog::triage_health
