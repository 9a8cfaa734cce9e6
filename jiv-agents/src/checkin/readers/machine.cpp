/*
 * Picks the newest machine sample out of several journals, judges its age against a given clock,
 * and renders the outcome as one line of text. The reading yields an object with a state even when
 * no journal holds a sample. The line renderer takes that object back as plain JSON, so it checks
 * the type of what it reads again.
 */
#include "checkin/readers/machine.h"

#include <limits>
#include <optional>

#include "base/time_text/time_text.h"
#include "fleet/capacity/machine_sample.h"

namespace jiv::lead_checkin_machine {

using json_text::Json;

namespace {

// A sample older than this says nothing about the machine now.
constexpr std::int64_t kFreshSecs = 3600;

std::string ts_text(const Json& sample) {
  auto it = sample.find("_ts");
  return it != sample.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A key the sample lacks becomes null, so a measured reading keeps the same keys whatever was
// sampled.
Json copied(const Json& sample, const char* key) {
  auto it = sample.find(key);
  return it == sample.end() ? Json(nullptr) : *it;
}

}  // namespace

Json newest_reading_at(const std::vector<std::filesystem::path>& journals, std::chrono::system_clock::time_point now) {
  std::optional<Json> best;
  std::string best_ts;
  for (const auto& journal : journals) {
    auto row = machine_sample::newest(journal);
    if (!row) continue;
    Json sample = std::move(row->second);
    if (!sample.is_object()) sample = Json::object();
    std::string ts = ts_text(sample);
    // The texts are compared byte by byte, which follows time order while they share one format
    // and offset.
    if (best && ts <= best_ts) continue;  // on equal texts the first found stays
    best = std::move(sample);
    best_ts = std::move(ts);
  }
  Json out = Json::object();
  out["state"] = "unmeasured";
  if (!best) return out;
  // An unreadable time leaves the age at the maximum, which fails the freshness test below. A time
  // ahead of the clock gives a negative age and passes it.
  std::int64_t age = std::numeric_limits<std::int64_t>::max();
  if (auto t = time_text::parse_rfc3339(best_ts))
    age = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  if (age <= kFreshSecs) {
    out["state"] = "measured";
    out["processes"] = copied(*best, "processes");
    out["swap_used_gb"] = copied(*best, "swap_used_gb");
    out["swap_total_gb"] = copied(*best, "swap_total_gb");
  }
  out["age_s"] = age;
  return out;
}

Json newest_reading(const std::vector<std::filesystem::path>& journals) {
  return newest_reading_at(journals, time_text::now());
}

std::string beat_line(const Json& value) {
  auto state = value.is_object() ? value.find("state") : value.end();
  if (!value.is_object() || state == value.end() || *state != "measured") return "machine: unmeasured";
  auto get = [&](const char* key) -> const Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  std::string processes = "unmeasured";
  if (const Json* p = get("processes"); p && (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0)))
    processes = std::to_string(p->get<std::uint64_t>());
  std::int64_t age = 0;
  if (const Json* a = get("age_s")) {
    // An unsigned age above the signed maximum stays 0: 18446744073709551615 prints as 0s.
    if (a->is_number_unsigned()) {
      if (a->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        age = a->get<std::int64_t>();
    } else if (a->is_number_integer()) {
      age = a->get<std::int64_t>();
    }
  }
  return "machine: " + processes + " processes, swap " + machine_sample::display(get("swap_used_gb"), 1) + " of " +
         machine_sample::display(get("swap_total_gb"), 1) + " GB (" + std::to_string(age) + "s old)";
}

}  // namespace jiv::lead_checkin_machine
