/*
 * Picks out the rows whose deferral reason was written by the drain and labels each with the first
 * sign that a person had cared about it. run_suspect_reverts fetches the events and passes them
 * with the rows to suspect_reverts, which first folds the events into one earliest undeferral time
 * per node and then walks the rows in order. Rows without evidence drop out silently. The inputs
 * are only read, so the printed list is the whole effect.
 */
#include "backlog/maintenance/suspect_reverts.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

#include "backlog/maintenance/detectors.h"
#include "backlog/maintenance_validity/writers.h"
#include "backlog/ready/row_helpers.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

const std::string* text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string set_text(const Json& row, const char* key) {
  return is_set(row, key) ? validity::py_str(&row.at(key)) : std::string();
}


// Keeps the smallest `ts` per node. Timestamps are compared as text, which agrees with time order
// only while they share one format and offset.
std::map<std::string, std::string> earliest_undeferrals(const std::vector<Json>& events) {
  std::map<std::string, std::string> earliest;
  for (const auto& e : events) {
    const std::string* type = text_at(e, "type");
    // A missing, non-string or empty `type` falls back to `kind`, just as `unit_id` falls back to
    // `node_id` below.
    if (!type || type->empty()) type = text_at(e, "kind");
    if (!type || *type != "node_undeferred") continue;
    auto data = e.find("data");
    if (data == e.end() || !data->is_object()) continue;
    const std::string* node = text_at(*data, "unit_id");
    if (!node || node->empty()) node = text_at(*data, "node_id");
    const std::string* ts = text_at(e, "ts");
    if (!node || !ts) continue;
    auto [it, fresh] = earliest.emplace(*node, *ts);
    if (!fresh && *ts < it->second) it->second = *ts;
  }
  return earliest;
}

}  // namespace

bool is_drained_reason(const Json& row) {
  const std::string* reason = text_at(row, "deferred_reason");
  if (!reason) return false;
  static constexpr std::string_view kHead = "stale >", kTail = "d, drained by maintain";
  std::string_view r = *reason;
  // For "stale >21d, drained by maintain (batch 2)" the head ends at 7, the digits move i to 9 and
  // the tail must match from there; what follows is ignored.
  if (r.substr(0, kHead.size()) != kHead) return false;
  std::size_t i = kHead.size(), digits = 0;
  while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++digits;
  return digits > 0 && r.substr(i, kTail.size()) == kTail;
}

std::vector<SuspectRevert> suspect_reverts(const std::vector<Json>& rows, const std::vector<Json>& events) {
  const auto undeferred = earliest_undeferrals(events);
  std::vector<SuspectRevert> out;
  for (const auto& row : rows) {
    const std::string* id = text_at(row, "id");
    if (!id || !is_drained_reason(row)) continue;
    std::string evidence;
    const std::string* priority = text_at(row, "priority");
    const std::string* deferred_at = text_at(row, "deferred_at");
    auto before = undeferred.find(*id);
    std::optional<std::int64_t> undeferred_ms, deferred_ms;
    if (before != undeferred.end()) undeferred_ms = backlog_ready::parse_iso_str(before->second);
    if (deferred_at) deferred_ms = backlog_ready::parse_iso_str(*deferred_at);
    // The first matching branch wins, so order decides the label. Both times must parse and the
    // undeferral must be strictly earlier, otherwise the row falls through to the weaker signs. A
    // rank only has to be non-null, so rank 0 counts.
    if (undeferred_ms && deferred_ms && *undeferred_ms < *deferred_ms)
      evidence = "undeferred before this defer";
    else if (priority && (*priority == "p0" || *priority == "p1"))
      evidence = fmt::format("priority {} (non-default ranking)", *priority);
    else if (auto rank = row.find("rank"); rank != row.end() && !rank->is_null())
      evidence = "curated board rank";
    else if (is_set(row, "sessions"))
      evidence = "session history";
    else if (is_set(row, "progress_notes"))
      evidence = "progress notes";
    else if (is_set(row, "plan_path"))
      evidence = "reached planning (plan_path set)";
    else if (is_set(row, "pr_number"))
      evidence = "reached delivery (pr_number set)";
    else
      continue;
    out.push_back({*id, set_text(row, "title"), set_text(row, "priority"), set_text(row, "deferred_at"), evidence});
  }
  return out;
}

int run_suspect_reverts(const std::vector<Json>& rows, const EventsSeam& events, const Out& out) {
  // An empty events seam just means no undeferral evidence; the other signs still apply.
  const auto reported = suspect_reverts(rows, events ? events() : std::vector<Json>{});
  out.line(fmt::format("reversals: {} of the drained pile carry evidence of a human decision", reported.size()));
  for (const auto& r : reported)
    out.line(fmt::format("  {}  {}  {}  {}  {}", r.id, r.priority, text::first_code_points(r.deferred_at, 10), r.evidence,
                         text::first_code_points(r.title, 60)));
  out.line("(read-only: no node was changed. Rule on these yourself with `jiv backlog undefer <id>...`)");
  return 0;
}

}  // namespace jiv::backlog::maintenance
