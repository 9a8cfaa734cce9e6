/*
 * Reshapes events, check-in rows, windows, check results and refusals passed in by the caller into
 * sorted lists, JSON arrays and Markdown rows. Loosely shaped JSON input is read through one
 * lookup that answers null for a missing member, so an odd row is sorted first, skipped or shown
 * as null. The projections assign members in a fixed sequence, and the dumped objects show that
 * sequence. The public functions do not call one another. A bound split keeps pointers into the
 * caller's windows, which ties its lifetime to theirs.
 */
#include "lead/eval/projections.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"

namespace jiv::lead_eval {
namespace {

using json_text::Json;

// Returns a reference into `obj`, or to one static null, so nothing dangles while `obj` lives.
// Because null is not an object, calls can be nested: a missing outer member makes the inner
// lookup null too.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The instant of an event's `ts` in milliseconds; the offset written in the text
// does not change it. Ordering by whole milliseconds keeps sub-millisecond ties
// in input order.
std::optional<std::int64_t> instant_ms(const Json& event) {
  const Json& ts = member_or_null(event, "ts");
  if (!ts.is_string()) return std::nullopt;
  const auto tp = time_text::parse_rfc3339(ts.get_ref<const std::string&>());
  if (!tp) return std::nullopt;
  // `floor` rounds towards the past on both sides of the epoch, so .0004 s and .0001 s of the same
  // second both give millisecond 0.
  return std::chrono::floor<std::chrono::milliseconds>(tp->time_since_epoch()).count();
}

}  // namespace

// Sorts small (time, position) pairs instead of the JSON values.
std::vector<Json> timeline_order(std::vector<Json> events) {
  std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keys;
  keys.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) keys.emplace_back(instant_ms(events[i]), i);
  // An absent time compares below every time, as an empty optional does.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  out.reserve(events.size());
  // Each position occurs once in `keys`, so each event is moved from once; the keys had to be read
  // before this.
  for (const auto& [at, i] : keys) out.push_back(std::move(events[i]));
  return out;
}

std::vector<std::string> checkin_scopes(const std::vector<Json>& rows) {
  std::vector<std::string> scopes;
  scopes.reserve(rows.size());
  for (const Json& row : rows) {
    const Json& scope = member_or_null(member_or_null(row, "data"), "scope");
    if (scope.is_string()) scopes.push_back(scope.get<std::string>());
  }
  // `unique` drops only neighbouring duplicates, hence the sort first: ops, alpha, ops becomes
  // alpha, ops, ops and then alpha, ops.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

// The result points at elements of `windows`, so that vector must outlive the split and must not
// be resized meanwhile.
BoundSplit bound_split(const std::vector<Window>& windows, std::uint64_t compaction_ceiling) {
  // Adding one to the largest value would wrap to 0 and put windows 1 and up outside.
  const std::uint64_t limit = compaction_ceiling == UINT64_MAX ? UINT64_MAX : compaction_ceiling + 1;
  // Explicit arrays make an empty side print as [] and not as null.
  BoundSplit split{Json::array(), Json::array(), {}, {}};
  for (const Window& w : windows) {
    const bool inside = w.n <= limit;
    (inside ? split.inside_json : split.after_json).push_back(w.json());
    (inside ? split.inside : split.after).push_back(&w);
  }
  return split;
}

Json hygiene_projection(const std::vector<lead_hygiene::CheckResult>& results) {
  Json out = Json::array();
  // The JSON type has no `reserve` of its own, so the underlying array is reached directly.
  out.get_ref<Json::array_t&>().reserve(results.size());
  for (const auto& c : results) {
    Json j = Json::object();
    j["check"] = c.check;
    j["applicable"] = c.applicable;
    j["status"] = c.status;
    j["detail"] = c.detail;
    j["index"] = c.index ? Json(*c.index) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Json typed_turn_projection(const std::vector<TypedTurn>& turns) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(turns.size());
  for (const auto& t : turns) {
    Json j = Json::object();
    j["ts"] = t.ts;
    j["class"] = t.klass;
    j["text"] = t.text;
    out.push_back(std::move(j));
  }
  return out;
}

Json repeated_refusal_projection(const std::map<std::string, RepeatedRefusal>& refusals) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(refusals.size());
  // The map key only decides the order; it is not written to the object.
  for (const auto& [key, r] : refusals) {
    Json j = Json::object();
    j["lead"] = r.lead;
    j["count"] = r.count;
    Json windows = Json::array();
    for (const auto n : r.windows) windows.push_back(n);
    j["windows"] = std::move(windows);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> refusal_rows(const Json& record) {
  std::vector<std::string> rows;
  const Json& list = member_or_null(record, "repeated_refusals");
  // A record without the member, or with something other than an array there, gives no rows.
  if (!list.is_array()) return rows;
  rows.reserve(list.size());
  const auto cell = [](const Json& r, const char* key) { return json_text::compact_dumps(member_or_null(r, key), false); };
  for (const Json& r : list) rows.push_back("| " + cell(r, "lead") + " | " + cell(r, "count") + " | " + cell(r, "windows") + " |");
  return rows;
}

std::vector<std::string> due_sessions(const std::vector<std::pair<std::int64_t, std::string>>& due) {
  std::vector<std::string> out;
  out.reserve(due.size());
  // The time is dropped and repeated sessions are kept.
  for (const auto& [at, session] : due) out.push_back(session);
  return out;
}

}  // namespace jiv::lead_eval
