/*
 * Holds one health report against the configured thresholds and yields a JSON record for each rule
 * that trips. evaluate_breaches reads counts through integer and elements, decides whether a rule
 * trips, and hands both numbers to breach, which grades them with severity_of and words the
 * message. The comparison therefore lives in evaluate_breaches, and breach records whatever it is
 * given. breach_line works later from the finished record alone and tolerates absent members.
 */
#include "backlog/triage_health/breach.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage_health/hm_config.h"
#include "base/text/lower.h"

namespace jiv::backlog::triage_health {

using Json = json_text::Json;

namespace {

// Grades actual `a` against threshold `t`, on a scale set by the kind. A count is graded by its
// ratio: 60 against 25 is 2.4, a warn.
const char* severity_of(std::string_view kind, double a, double t) {
  if (kind == "count") {
    // Settled before the division, which a zero or negative threshold would make meaningless.
    if (t <= 0) return "alert";
    const double r = a / t;
    return r >= 5 ? "alert" : r >= 2 ? "warn" : "info";
  }
  if (kind == "rate") {
    // A rate is graded by how much of the room between the threshold and 1 it uses up: 0.45
    // against 0.2 is 0.25 / 0.8 = 0.3125, a warn. A threshold of 1 or more leaves no room, so x
    // becomes 1 and the grade is alert.
    const double d = 1 - t;
    const double x = d <= 0 ? 1 : (a - t) / d;
    return x >= 0.5 ? "alert" : x >= 0.25 ? "warn" : "info";
  }
  // Presence ignores the threshold, which for some of these rules is an age or an attempt number
  // and not comparable with the count.
  return a >= 5 ? "alert" : a >= 2 ? "warn" : "info";
}

// JSON has no form for NaN or infinity, so these become null.
Json number_member(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::string compact_or_null(const Json& v, const char* key) {
  if (!v.is_object()) return "null";
  auto it = v.find(key);
  return it == v.end() ? "null" : json_text::compact_dumps(*it, false);
}

std::string text_or_empty(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t elements(const Json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_array() ? static_cast<int64_t>(it->size()) : 0;
}

// A missing member or a floating-point value reads as 0, so 26.5 does not trip a rule whose
// threshold is 25.
int64_t integer(const Json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

}  // namespace

std::string plain_number(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  if (v == std::trunc(v) && std::fabs(v) < 1e18) return fmt::format("{:.0f}", v);
  std::string s = fmt::format("{}", v);
  if (s.find('e') == std::string::npos) return s;
  // The shortest digits, written out in full: at most 17 significant digits
  // place the point anywhere within a few hundred characters.
  for (int prec = 1; prec <= 340; ++prec) {
    std::string fixed = fmt::format("{:.{}f}", v, prec);
    // Stops at the fewest decimals that read back as the same double: 1e-7 needs seven and gives
    // 0.0000001.
    if (std::stod(fixed) == v) return fixed;
  }
  return s;
}

Json breach(std::string_view key, std::string_view kind, std::string_view detail, double actual, double threshold) {
  std::string message = fmt::format("{}: actual={}, threshold={}", key, plain_number(actual), plain_number(threshold));
  if (!detail.empty()) message += fmt::format(" ({})", detail);
  Json r = Json::object();
  r["key"] = std::string(key);
  // Stored as a double, so the member dumps as 60.0 while the message says 60.
  r["actual"] = number_member(actual);
  r["threshold"] = number_member(threshold);
  r["severity"] = severity_of(kind, actual, threshold);
  r["message"] = std::move(message);
  return r;
}

std::string breach_line(const Json& v) {
  return fmt::format("[{}] {}: actual={}, threshold={} - {}", text::unicode_upper(text_or_empty(v, "severity")),
                     text_or_empty(v, "key"), compact_or_null(v, "actual"), compact_or_null(v, "threshold"),
                     text_or_empty(v, "message"));
}

std::vector<Json> evaluate_breaches(const Json& report, const Json& config) {
  std::vector<Json> out;
  // Just the boolean false switches the monitor off; the text "false" leaves it running.
  if (auto en = config.find("enabled"); en != config.end() && en->is_boolean() && !en->get<bool>()) return out;
  if (!report.is_object()) return out;
  auto d = [](int64_t v) { return static_cast<double>(v); };

  // Strictly greater: 25 ideas against 25 pass, 26 trip.
  const int64_t ideas = integer(report, "idea_pile_depth"), ideas_t = thresh_i(config, "idea_pile_depth", 25);
  if (ideas > ideas_t) out.push_back(breach("idea_pile_depth", "count", "idea-status nodes accumulating", d(ideas), d(ideas_t)));

  // The threshold is an age in days. It goes into the text and the record but is not compared with
  // the count, so a single entry trips the rule.
  const int64_t stale = elements(report, "stale_ready_nodes"), stale_t = thresh_i(config, "stale_ready_days", 30);
  if (stale > 0)
    out.push_back(breach("stale_ready_nodes", "presence", fmt::format("ready nodes older than {}d", stale_t), d(stale),
                         d(stale_t)));

  const int64_t prone = elements(report, "failure_prone_nodes"),
                prone_t = thresh_i(config, "failure_prone_attempts", 2);
  if (prone > 0)
    out.push_back(breach("failure_prone_nodes", "presence", fmt::format(">={} attempts, no PR", prone_t), d(prone),
                         d(prone_t)));

  const int64_t coll = elements(report, "collisions"), coll_t = thresh_i(config, "collision_count", 3);
  if (coll > coll_t) out.push_back(breach("collisions", "count", "medium+ collisions", d(coll), d(coll_t)));

  const int64_t mism = integer(report, "project_cwd_mismatch"), mism_t = thresh_i(config, "project_cwd_mismatch", 0);
  if (mism > mism_t)
    out.push_back(breach("project_cwd_mismatch", "count", "project/cwd disagree on pending nodes; producer regression?",
                         d(mism), d(mism_t)));

  // An absent rate skips the rule instead of counting as 0.
  if (auto rate = report.find("orphan_feature_rate"); rate != report.end() && rate->is_number()) {
    // Read here as a double, because the integers that hold the thresh_i results could not carry
    // 0.2. A missing or non-numeric threshold leaves 1.0.
    double t = 1.0;
    if (auto th = config.find("thresholds"); th != config.end() && th->is_object())
      if (auto o = th->find("orphan_feature_rate"); o != th->end() && o->is_number()) t = o->get<double>();
    const double a = rate->get<double>();
    if (a > t) out.push_back(breach("orphan_feature_rate", "rate", "open features that resolve no mission edge", a, t));
  }

  struct Presence {
    const char* key;
    const char* detail;
  };
  // These rules have no configurable threshold: one entry trips them, and 0 is recorded. The order
  // of this list is the order of the records.
  for (const Presence& p : {
           Presence{"done_not_merged", "closed over an unmerged PR"},
           Presence{"supersession_unverified",
                    "successor merged but declared surfaces were not in its PR. Reopen with jiv backlog unsupersede "
                    "<id>, or accept with jiv backlog done <id>; the sweep will never settle it alone."},
           Presence{"blocked_by_held",
                    "a deferred or missing blocker holds this node; undefer the blocker, drop the edge with jiv "
                    "backlog update <node> --blocked-by ..., or defer the dependent too."},
       }) {
    const int64_t n = elements(report, p.key);
    if (n > 0) out.push_back(breach(p.key, "presence", p.detail, d(n), 0));
  }
  return out;
}

}  // namespace jiv::backlog::triage_health
