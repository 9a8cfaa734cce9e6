/*
 * Answers one scoreboard request: it narrows entries and rows to a project if one is named, gives
 * each node a verdict on whether and how it was delivered, and derives survival and flow figures
 * from the verdicts. Entries are indexed by id and rows grouped by node id; a node may have either
 * or both. The working lists hold pointers into the request, which must stay alive and unchanged
 * until the answer is built. The verdicts are made first, read by both summaries, and only then
 * moved into the answer.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "backlog/scoreboard/local_time.h"
#include "backlog/scoreboard/members.h"
#include "backlog/scoreboard/scoreboard.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::scoreboard {

namespace mb = members;
namespace lt = local_time;
using run_outcome::TerminationReason;

namespace {


std::string reason_name(TerminationReason r) { return std::string(run_outcome::name_of(r)); }

bool in_family(std::string_view reason, const std::vector<std::string>& family) {
  return std::find(family.begin(), family.end(), reason) != family.end();
}

// The list member `key` of the request, or none.
const Json* list_member(const Json& request, std::string_view key) {
  const Json* m = mb::at(request, key);
  return m && m->is_array() ? m : nullptr;
}

// The two lists point into the request and own nothing. `node_ids` is filled only when a project
// is named.
struct Scope {
  std::vector<const Json*> entries, records;
  std::optional<Json> scope;  // with a project only
  Json node_ids = Json::array();
};

Scope scope_of(const Json* entries, const Json* rows, const std::optional<std::string>& project) {
  Scope s;
  // Without a project nothing is counted and `scope` stays unset, which later keeps the `scoped`
  // part out of the answer.
  if (!project) {
    if (entries)
      for (const Json& e : *entries) s.entries.push_back(&e);
    if (rows)
      for (const Json& r : *rows)
        if (r.is_object()) s.records.push_back(&r);
    return s;
  }
  auto of_project = [&](const Json& v) { return v.is_object() && mb::text(v, "project") == *project; };
  if (entries)
    for (const Json& e : *entries)
      if (of_project(e)) {
        // An entry without an id still belongs to the project, but it does not count as a node.
        s.entries.push_back(&e);
        if (auto id = mb::nonempty_text(e, "id")) s.node_ids.push_back(std::string(*id));
      }
  std::uint64_t total = 0, unattributed = 0;
  if (rows)
    for (const Json& r : *rows) {
      ++total;
      if (!mb::nonempty_text(r, "project")) ++unattributed;
      if (of_project(r)) s.records.push_back(&r);
    }
  Json scope = Json::object();
  scope["project"] = *project;
  // Counts ids as listed, so a repeated id counts twice here but once in the index that classify
  // builds.
  scope["nodes"] = static_cast<std::uint64_t>(s.node_ids.size());
  scope["unattributed_rows"] = unattributed;
  // With 10 rows, 6 of this project and 1 naming none, 3 belong to others. classify passes only a
  // non-empty project, so no row falls in both groups and the subtraction cannot go below zero.
  scope["other_project_rows"] = total - s.records.size() - unattributed;
  s.scope = std::move(scope);
  return s;
}

// Gives the share of delivered nodes that stood for the whole follow-up period with neither a
// revert nor a follow-up entry naming them as its cause. Nodes that cannot be judged yet are
// reported as pending, not as survived.
Json survival(const std::map<std::string, const Json*>& index, const Verdicts& verdicts, const Json& request,
              std::int64_t followup_days, const zone_time::Zone& zone) {
  // One entry with either member is enough. With none, the lack of reverts would say nothing, so
  // the result is unavailable instead of a perfect rate.
  const bool telemetry = std::any_of(index.begin(), index.end(), [](const auto& kv) {
    return mb::has(*kv.second, "reverted") || mb::has(*kv.second, "caused_by");
  });
  if (!telemetry) return mb::unavailable("no causal telemetry (Wave 4 not shipped)");
  std::uint64_t delivered = 0;
  for (const auto& [id, v] : verdicts)
    if (mb::is_true(mb::at(v, "delivered"))) ++delivered;
  if (delivered == 0) return mb::unavailable("no shipped nodes in window");
  auto now_text = mb::text(request, "now");
  auto now = now_text ? iso_secs(*now_text, zone) : std::nullopt;
  // A follow-up period that leaves 64-bit seconds cannot be measured against now.
  auto window = local_time::checked_mul(followup_days, lt::kDay);
  if (!now || !window) return mb::unavailable("no usable now");

  // The follow-ups of each cause, in ascending id order: one pass over the index.
  std::map<std::string_view, std::vector<const Json*>> followups;
  // The map's keys are views into the entries' own text, so the entries must outlive it.
  for (const auto& [id, e] : index)
    if (auto cause = mb::text(*e, "caused_by")) followups[*cause].push_back(e);

  std::uint64_t matured = 0, survived = 0;
  for (const auto& [id, v] : verdicts) {
    if (!mb::is_true(mb::at(v, "delivered"))) continue;
    auto ship = mb::text(v, "ship_ts");
    auto s = ship ? iso_secs(*ship, zone) : std::nullopt;
    if (!s) continue;
    std::int64_t age = 0;
    // An age equal to the window is old enough: with 14 days, a node shipped exactly 14 days ago
    // is judged. A difference that overflows leaves the node pending.
    if (__builtin_sub_overflow(*now, *s, &age) || age < *window) continue;
    auto entry = index.find(id);
    // A node known only from rows has no entry that could show a revert, so it stays pending.
    if (entry == index.end()) continue;
    ++matured;
    if (mb::is_true(mb::at(*entry->second, "reverted"))) continue;
    bool followed = false;
    if (auto it = followups.find(id); it != followups.end())
      for (const Json* f : it->second) {
        auto created = mb::text(*f, "created_at");
        auto c = created ? iso_secs(*created, zone) : std::nullopt;
        // A follow-up with no readable date counts against the node. A dated one counts only from
        // the ship time to the end of the window, both included, so one created before shipping is
        // ignored.
        if (!c || (*c - *s >= 0 && *c - *s <= *window)) {
          followed = true;
          break;
        }
      }
    if (!followed) ++survived;
  }
  Json out = Json::object();
  out["available"] = true;
  out["survived"] = survived;
  out["shipped_nodes"] = matured;
  // 2 of 3 is 66.67 and gives 67. With nothing matured the rate is 0, which avoids a division by
  // zero.
  out["rate_pct"] = matured == 0 ? std::uint64_t{0}
                                 : static_cast<std::uint64_t>(std::round(static_cast<double>(survived) * 100.0 /
                                                                         static_cast<double>(matured)));
  // `matured` grows only for delivered verdicts, so this cannot go below zero.
  out["pending"] = delivered - matured;
  return out;
}

}  // namespace

bool is_ship_terminal(std::string_view reason) {
  auto r = run_outcome::from_name(reason);
  return r && (*r == TerminationReason::DonePRGreen || *r == TerminationReason::DoneBatched);
}

// Weighs a node's entry against its rows; `entry` is null for a node seen only in rows. A merge
// recorded in the entry outranks whatever the rows say.
Json classify_node(const Json* entry, const std::string& id, const std::vector<const Json*>& records,
                   const std::vector<std::string>& doc_family, const std::vector<std::string>& delivery_family,
                   const std::vector<std::string>& ship_family) {
  enum class Kind { none, doc, delivery, ship };
  Kind evidence = Kind::none;
  std::optional<std::string> record_ship_ts;
  double cost = 0.0;
  bool cost_known = false;
  for (const Json* r : records) {
    Kind kind = Kind::none;
    if (auto reason = mb::nonempty_text(*r, "termination_reason")) {
      // The families are tried in this order, so a reason listed in two of them counts as the
      // first.
      if (in_family(*reason, doc_family))
        kind = Kind::doc;
      else if (in_family(*reason, delivery_family))
        kind = Kind::delivery;
      else if (in_family(*reason, ship_family))
        kind = Kind::ship;
    }
    if (kind != Kind::none) {
      // The first terminal row fixes the kind, while the last one with a completion time sets the
      // time. A ship row followed by a completed doc row gives ship evidence with the doc row's
      // time.
      if (evidence == Kind::none) evidence = kind;
      if (auto completed = mb::nonempty_text(*r, "completed")) record_ship_ts = std::string(*completed);
    }
    if (const Json* c = mb::at(*r, "cost_usd"); c && c->is_number()) {
      // Cost is added from terminal and other rows alike. Negative and non-finite values are
      // skipped, and `cost_known` tells a real cost of 0 from no cost at all.
      const double v = c->get<double>();
      if (std::isfinite(v) && v >= 0) {
        cost += v;
        cost_known = true;
      }
    }
  }
  const auto merged_at = entry ? mb::nonempty_text(*entry, "merged_at") : std::nullopt;
  const bool merged = entry && (mb::text(*entry, "merge_status") == std::optional<std::string_view>("merged") ||
                                merged_at.has_value());
  const char *cls = "no_evidence", *why = "none";
  bool delivered = false, confirmed = false;
  if (merged) {
    cls = "merged", why = "graph_merge", delivered = confirmed = true;
  } else if (evidence == Kind::doc) {
    cls = "delivered_doc", why = "doc_terminal", delivered = confirmed = true;
  } else if (evidence == Kind::delivery) {
    cls = "delivered_delivery", why = "delivery_terminal", delivered = confirmed = true;
  } else if (evidence == Kind::ship && entry) {
    // The entry exists but records no merge, so the session's own ending does not count as a
    // delivery.
    cls = "unmerged", why = "session_terminal";
  } else if (evidence == Kind::ship) {
    // There is no entry to check against, so the node counts as delivered but not confirmed; flow
    // leaves such nodes out of its totals.
    cls = "inferred", why = "session_terminal", delivered = true;
  }
  // The entry's merge time comes first, then its completion time, then the time from the rows. An
  // undelivered node can carry a time too, so readers must test `delivered` before using it.
  Json ship_ts = nullptr;
  if (merged_at)
    ship_ts = std::string(*merged_at);
  else if (auto completed_at = entry ? mb::nonempty_text(*entry, "completed_at") : std::nullopt)
    ship_ts = std::string(*completed_at);
  else if (record_ship_ts)
    ship_ts = *record_ship_ts;
  Json out = Json::object();
  out["node_id"] = id;
  out["class"] = cls;
  out["delivered"] = delivered;
  out["confirmed"] = confirmed;
  out["evidence"] = why;
  out["ship_ts"] = std::move(ship_ts);
  out["node_known"] = entry != nullptr;
  out["cost_usd"] = cost;
  out["cost_known"] = cost_known;
  out["rows"] = static_cast<std::uint64_t>(records.size());
  return out;
}

Json classify(const Json& request) {
  const zone_time::Zone zone = lt::system_zone();
  std::optional<std::string> project;
  if (auto p = mb::nonempty_text(request, "project")) project = std::string(*p);
  // Missing or unusable periods fall back to 14 days of follow-up and 28 days of look-back.
  const std::int64_t followup_days = mb::int64_of(mb::at(request, "followup_days")).value_or(14);
  const std::int64_t since_days = mb::int64_of(mb::at(request, "since_days")).value_or(28);
  Scope scoped = scope_of(list_member(request, "entries"), list_member(request, "rows"), project);

  // For a repeated id the last entry wins.
  std::map<std::string, const Json*> index;
  for (const Json* e : scoped.entries)
    if (auto id = mb::nonempty_text(*e, "id")) index[std::string(*id)] = e;
  std::map<std::string, std::vector<const Json*>> groups;
  std::uint64_t without_node = 0;
  for (const Json* r : scoped.records) {
    if (auto id = mb::nonempty_text(*r, "graph_node_id"))
      groups[std::string(*id)].push_back(r);
    else
      ++without_node;
  }

  const std::vector<std::string> doc{reason_name(TerminationReason::DoneAdvisory)};
  const std::vector<std::string> delivery{reason_name(TerminationReason::DoneDelivery)};
  const std::vector<std::string> ship{reason_name(TerminationReason::DonePRGreen),
                                      reason_name(TerminationReason::DoneBatched)};
  Verdicts verdicts;
  verdicts.reserve(index.size() + groups.size());
  for (const auto& [id, entry] : index) {
    // Taking the group out of `groups` leaves only nodes without an entry for the loop after this
    // one. Entries a and b with rows for b and c give verdicts a and b here and c there, so no id
    // appears twice.
    std::vector<const Json*> group;
    if (auto it = groups.find(id); it != groups.end()) {
      group = std::move(it->second);
      groups.erase(it);
    }
    verdicts.emplace_back(id, classify_node(entry, id, group, doc, delivery, ship));
  }
  for (const auto& [id, group] : groups) verdicts.emplace_back(id, classify_node(nullptr, id, group, doc, delivery, ship));

  std::uint64_t inferred = 0;
  for (const auto& [id, v] : verdicts)
    if (mb::text(v, "class") == std::optional<std::string_view>("inferred")) ++inferred;
  Json coverage = Json::object();
  coverage["nodes"] = static_cast<std::uint64_t>(index.size());
  coverage["rows_with_node"] = static_cast<std::uint64_t>(scoped.records.size()) - without_node;
  coverage["rows_without_node"] = without_node;
  coverage["inferred_nodes"] = inferred;
  // A copy, because the same scope is moved into `scoped` further down.
  if (scoped.scope) coverage["project_scope"] = *scoped.scope;

  std::optional<std::string> now_text;
  if (auto n = mb::text(request, "now")) now_text = std::string(*n);
  std::vector<std::string> done{reason_name(TerminationReason::DoneAdvisory),
                                reason_name(TerminationReason::DoneDelivery), ship[0], ship[1]};

  // Both summaries must run before `verdicts` is moved into `by_node`, which leaves its values
  // empty.
  Json lived = survival(index, verdicts, request, followup_days, zone);
  Json flowed = flow(index, scoped.records, verdicts, now_text, since_days, done, zone);
  Json answer = Json::object();
  // The ids are distinct, so the object is built whole rather than member by member.
  answer["by_node"] = Json::object_t(std::make_move_iterator(verdicts.begin()), std::make_move_iterator(verdicts.end()));
  answer["coverage"] = std::move(coverage);
  answer["survival"] = std::move(lived);
  answer["flow"] = std::move(flowed);
  if (scoped.scope) {
    Json s = Json::object();
    Json entries = Json::array(), rows = Json::array();
    // Entries and rows are copied, so the answer does not depend on the request's lifetime.
    for (const Json* e : scoped.entries) entries.push_back(*e);
    for (const Json* r : scoped.records) rows.push_back(*r);
    s["entries"] = std::move(entries);
    s["rows"] = std::move(rows);
    s["node_ids"] = std::move(scoped.node_ids);
    s["scope"] = std::move(*scoped.scope);
    answer["scoped"] = std::move(s);
  }
  return answer;
}

}  // namespace jiv::scoreboard
