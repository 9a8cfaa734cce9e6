/*
 * Draws a verdict on batching from a project's journal. batch_verdict finds the root, reads the
 * events, has tally_batches reduce them to four counters and passes those to batch_verdict_of. An
 * event or field of an unexpected shape adds nothing instead of raising an error, so one malformed
 * line cannot spoil the report.
 */
#include "backlog/triage_health/batch_verdict.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/triage/project_root.h"
#include "backlog/triage_health/journal_lines.h"
#include "home/paths/paths.h"

namespace jiv::backlog::triage_health {

using Json = json_text::Json;

namespace {

// The result points into obj, so it is valid only as long as obj is. A non-object gives null like
// a missing key, which lets lookups be chained without type checks.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool text_is(const Json* v, const char* want) { return v && v->is_string() && v->get_ref<const std::string&>() == want; }

// A member count that is not a representable, non-negative integer counts as none.
int64_t member_count(const Json* v) {
  if (!v) return 0;
  // Tested first because is_number_integer is also true for unsigned values, and reading one above
  // INT64_MAX as int64_t would not keep its value.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return std::max<int64_t>(0, v->get<int64_t>());
  return 0;
}

}  // namespace

BatchTally tally_batches(const std::vector<Json>& events) {
  BatchTally t;
  for (const Json& e : events) {
    const Json* type = member(e, "type");
    if (!type || !type->is_string()) continue;
    const Json* data = member(e, "data");
    static const Json null_payload;
    const Json& payload = data ? *data : null_payload;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "active_backlog_batch_abandon") {
      if (!text_is(member(payload, "detail"), "ok")) continue;
      ++t.abandoned;
      t.lost += member_count(member(payload, "member_count"));
    } else if (kind == "active_backlog_batch_ship") {
      const Json* out = member(payload, "stdout");
      // The stdout field is itself JSON text and needs a second parse. A missing or non-text field
      // is read as "{}", which has no shipped array and is skipped below.
      auto parsed = json_text::parse(out && out->is_string() ? out->get_ref<const std::string&>() : std::string("{}"));
      if (!parsed) continue;
      const Json* shipped = member(*parsed, "shipped");
      if (!shipped || !shipped->is_array()) continue;
      for (const Json& outcome : *shipped) {
        const Json* members = member(outcome, "members");
        const int64_t n = members && members->is_array() ? static_cast<int64_t>(members->size()) : 0;
        const Json* action = member(outcome, "action");
        if (text_is(action, "abandoned")) {
          ++t.abandoned;
          t.lost += n;
        } else if (text_is(action, "shipped")) {
          ++t.shipped;
          // A shipped batch of n members saves n - 1, so three members save 2. The floor keeps an
          // empty batch from subtracting one.
          t.saved += std::max<int64_t>(0, n - 1);
        }
      }
    }
  }
  return t;
}

std::optional<std::string> batch_verdict_of(const BatchTally& t) {
  const int64_t batches = t.shipped + t.abandoned;
  if (batches == 0) return std::nullopt;
  // Both conditions must hold, and the share must exceed one half: 2 abandoned of 3 with lost 6
  // against saved 1 disables batching, while 1 of 2 does not.
  if (t.lost > t.saved && static_cast<double>(t.abandoned) / static_cast<double>(batches) > 0.5)
    return "disable-batching";
  if (t.lost <= 0) return "keep-v1";
  // The loss may be at most 40 percent of the saving: saved 10 and lost 4 keeps v1, but saved 4
  // and lost 2 fails, since 1.6 is less than 2.
  if (t.saved > t.lost && static_cast<double>(t.saved) * 0.4 >= static_cast<double>(t.lost)) return "keep-v1";
  return "build-wave4";
}

std::optional<std::filesystem::path> batch_project_root(const std::optional<std::string>& project) {
  if (project)
    if (auto root = triage::project_root_from_settings(*project)) return std::filesystem::path(*root);
  // The error code overload is used so that a deleted working directory yields no root instead of
  // an exception.
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  if (auto root = paths::canonical_repo_root(here)) return *root;
  return here;
}

std::optional<std::string> batch_verdict(const std::optional<std::string>& project) {
  auto root = batch_project_root(project);
  if (!root) return std::nullopt;
  return batch_verdict_of(tally_batches(journal_events(*root / ".jiv" / "events.jsonl")));
}

}  // namespace jiv::backlog::triage_health
