/*
 * Folds an event list into two reports: what triage runs applied, and how executors were chosen.
 * Both folds skip events of other types, read the payload through event_data, and return no value
 * when nothing matched, which keeps "no events" apart from zero counts. The triage fold only adds
 * up, so event order does not matter to it. The routing fold needs events in time order, because
 * an override counts only after the inference it replaces.
 */
#include "backlog/triage/health_folds.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::backlog::triage {

using Json = json_text::Json;

namespace {

bool of_type(const Json& e, const char* type) {
  if (!e.is_object()) return false;
  auto it = e.find("type");
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A count written by hand or by another program: never a failure, 0 when unusable.
int64_t lenient_int(const Json* v) {
  if (!v) return 0;
  // Unsigned values must be tested first, since nlohmann also reports them as integers, and one
  // above INT64_MAX would not fit the signed result.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) {
    std::string_view t = text::trim(v->get_ref<const std::string&>(), text::Blanks::Unicode);
    return text::parse_decimal<int64_t>(t, {.plus = true, .minus = true}).value_or(0);
  }
  return 0;
}

std::string text_or(const Json& payload, const char* key, const char* fallback) {
  const Json* v = member(payload, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

}  // namespace

Json event_data(const Json& event) {
  if (!event.is_object()) return Json();
  // A `data` member wins even when it is null; `payload` is read only when `data` is absent.
  if (auto d = event.find("data"); d != event.end()) return *d;
  if (auto p = event.find("payload"); p != event.end()) return *p;
  return Json();
}

std::optional<Json> fold_triage_health(const std::vector<Json>& events) {
  // Byte order of the names, which is also the order the document lists them in.
  static const char* const kCategories[] = {"deferred", "dependencies", "duplicates_flagged", "priority_changes"};
  std::map<std::string, int64_t> applied;
  for (const char* c : kCategories) applied[c] = 0;
  uint64_t applies = 0;
  int64_t proposed = 0, dropped = 0;
  for (const Json& e : events) {
    if (!of_type(e, "triage_applied")) continue;
    // Counted before the payload is examined, so an event without usable data still counts as one
    // apply.
    ++applies;
    const Json payload = event_data(e);
    if (const Json* a = member(payload, "applied"); a && a->is_object())
      for (const char* c : kCategories) applied[c] += lenient_int(member(*a, c));
    proposed += lenient_int(member(payload, "proposed"));
    dropped += lenient_int(member(payload, "dropped"));
  }
  if (applies == 0) return std::nullopt;
  Json by_category = Json::object();
  for (const char* c : kCategories) by_category[c] = applied[c];
  Json out = Json::object();
  out["applies"] = applies;
  out["applied_by_category"] = std::move(by_category);
  out["proposed"] = proposed;
  out["dropped"] = dropped;
  return out;
}

std::optional<Json> fold_routing_health(const std::vector<Json>& events) {
  std::map<std::string, int64_t> tiers;
  std::map<std::pair<std::string, std::string>, std::string> inferred;
  std::set<std::pair<std::string, std::string>> overridden;
  uint64_t total = 0;
  int64_t fallbacks = 0;
  for (const Json& e : events) {
    if (!of_type(e, "executor_resolved")) continue;
    ++total;
    const Json payload = event_data(e);
    // An event without a tier goes under "?", so the tier counts add up to the total.
    const std::string tier = text_or(payload, "tier", "?");
    ++tiers[tier];
    if (const Json* w = member(payload, "warn_fallback"); w && w->is_boolean() && w->get<bool>()) ++fallbacks;
    const Json* task = member(payload, "task");
    // Without a task name nothing can be paired, but the event is already in the totals.
    if (!task || !task->is_string() || task->get_ref<const std::string&>().empty()) continue;
    // The plan path is part of the key, so tasks of the same name in two plans stay apart.
    std::pair<std::string, std::string> key{text_or(payload, "plan_path", ""), task->get<std::string>()};
    std::string executor = text_or(payload, "resolved", "");
    // Without this step, an inference of "do" followed by an explicit "tdd" would count as an
    // override.
    if (executor == "do") executor = "tdd";  // the older name of the same executor
    if (tier == "surface-inference") {
      // emplace keeps the first inference for a task; later ones do not replace it.
      inferred.emplace(std::move(key), std::move(executor));
    } else if (tier == "task-block" || tier == "plan-frontmatter") {
      // The set counts a task once, however many explicit choices differ from its inferred
      // executor.
      if (auto it = inferred.find(key); it != inferred.end() && it->second != executor) overridden.insert(key);
    }
  }
  if (total == 0) return std::nullopt;
  Json distribution = Json::object();
  for (const auto& [tier, n] : tiers) distribution[tier] = n;
  auto inference = tiers.find("surface-inference");
  Json out = Json::object();
  out["total"] = total;
  out["tier_distribution"] = std::move(distribution);
  // This counts events, while `inferred_tasks` counts distinct tasks: two inferences for one named
  // task in one plan give 2 here and 1 there.
  out["inference"] = inference == tiers.end() ? int64_t{0} : inference->second;
  out["warn_fallback_count"] = fallbacks;
  out["inferred_tasks"] = static_cast<uint64_t>(inferred.size());
  out["overridden_after_inference"] = static_cast<uint64_t>(overridden.size());
  return out;
}

}  // namespace jiv::backlog::triage
