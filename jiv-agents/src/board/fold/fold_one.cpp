/*
 * Sums up one team's nodes as a JSON object: how many there are by status, how many the team owns,
 * and a detailed entry for each open one. fold_one turns the scope into node ids, finds the row of
 * each, counts it and passes the open ones to node_entry; ordered_counts lays out both tallies.
 * What cannot be known is given as null or as an "unresolved" object, with a reason beside it
 * where the summary itself is affected, so that it is not mistaken for zero.
 */
#include "board/fold/fold_one.h"

#include <cmath>

#include "base/time_text/time_text.h"
#include "board/fold/org_fold.h"
#include "teams/territory/territory.h"

namespace jiv::org_fold {

namespace {

// Statuses not listed here are not lost: ordered_counts appends them afterwards.
constexpr const char* kStatusOrder[] = {"in_progress", "in_review", "ready",      "blocked",   "design",
                                        "idea",        "deferred",  "done",       "superseded"};

// Decides which nodes get an entry. The others, "unknown" among them, are counted but end up in
// "omitted".
bool open_status(const std::string& s) {
  return s == "design" || s == "ready" || s == "in_progress" || s == "blocked" || s == "in_review";
}

// An absent key and an explicit null look the same to the reader of the result.
Json member_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

void add_session(std::vector<std::string>& out, const Json& v) {
  if (!v.is_string()) return;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return;
  for (const auto& have : out)
    if (have == s) return;
  out.push_back(s);
}

// An element may be an object with a session_id or the bare id itself.
void add_session_list(std::vector<std::string>& out, const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if (e.is_object()) {
      if (auto id = e.find("session_id"); id != e.end()) add_session(out, *id);
    } else {
      add_session(out, e);
    }
  }
}

Json node_entry(const std::string& id, const std::string& status, const Json& row, const Json* claim,
                bool claims_read, const Json& owned, std::uint64_t now) {
  // "no-record" says the claims were read and none was found; "unreadable" says nothing can be
  // concluded. A claim's own state replaces it only when claims_read is true.
  std::string state = claims_read ? "no-record" : "unreadable";
  Json worker = nullptr, basis = nullptr;
  if (claim) {
    auto st = claim->find("state");
    const bool text_state = st != claim->end() && st->is_string();
    if (text_state && claims_read) state = st->get<std::string>();
    // A claim in another state names no worker, though its basis is still shown.
    if (text_state && (*st == "live" || *st == "suspect")) worker = member_or_null(*claim, "holder");
    basis = member_or_null(*claim, "basis");
  }
  // The four sources are added in this order, and a repeated id keeps its first place.
  std::vector<std::string> sessions;
  add_session_list(sessions, row, "sessions");
  if (auto s = row.find("session_id"); s != row.end()) add_session(sessions, *s);
  add_session_list(sessions, row, "cost_sessions");
  if (auto s = row.find("locked_by_harness_session"); s != row.end()) add_session(sessions, *s);
  Json age = nullptr;
  if (auto c = row.find("created_at"); c != row.end() && c->is_string())
    if (auto at = time_text::parse_rfc3339_unix(c->get_ref<const std::string&>())) {
      // The subtraction is unsigned and would wrap for a creation time ahead of now, so such a
      // node gets age 0.
      const double secs = *at > now ? 0.0 : static_cast<double>(now - *at);
      // Hours to one decimal: 5000 seconds are 1.388 hours, which becomes 13.88, then 14, then
      // 1.4.
      age = std::round(secs / 3600.0 * 10.0) / 10.0;
    }
  auto slug = row.find("slug");
  Json e = Json::object();
  e["id"] = id;
  e["cwd"] = member_or_null(row, "cwd");
  e["slug"] = slug != row.end() && slug->is_string() ? *slug : Json("");
  e["status"] = status;
  e["worker"] = std::move(worker);
  e["claim_state"] = state;
  e["claim_basis"] = std::move(basis);
  e["pr_number"] = member_or_null(row, "pr_number");
  e["sessions"] = sessions;
  e["age_hours"] = std::move(age);
  e["blocked_by"] = member_or_null(row, "blocked_by");
  e["blocked_reason"] = member_or_null(row, "blocked_reason");
  e["owned"] = owned;
  return e;
}

Json unresolved(const std::string& reason) {
  Json f = Json::object();
  f["status"] = "unresolved";
  f["reason"] = reason;
  return f;
}

}  // namespace

// A status with no entry in counts is left out rather than shown as 0. The second loop adds the
// remaining ones in the map's byte order.
Json ordered_counts(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const char* s : kStatusOrder)
    if (auto it = counts.find(s); it != counts.end()) out[s] = it->second;
  for (const auto& [s, n] : counts)
    if (!out.contains(s)) out[s] = n;
  return out;
}

Json fold_one(const std::string& scope, std::optional<std::int64_t> level, const std::vector<Json>& rows,
              const Result<std::map<std::string, std::string>, std::string>& projects,
              const std::optional<std::map<std::string, Json>>& claims, bool claims_read,
              const TerritoryView& territory, std::uint64_t now) {
  if (!level) return unresolved("the row carries no scope or no team level");
  auto ids = compile_forced(scope, rows, projects, *level);
  if (!ids) return unresolved(ids.error());
  const std::string canonical = territory::canonical_scope(scope);
  const Ownership* known = std::get_if<Ownership>(&territory);

  std::map<std::string, std::uint64_t> counts, owned_counts;
  Json nodes = Json::array();
  for (const auto& id : *ids) {  // already once each in byte order
    const Json* row = nullptr;
    for (const auto& r : rows)
      if (r.is_object())
        if (auto it = r.find("id"); it != r.end() && it->is_string() && *it == id) {
          row = &r;
          break;
        }
    // An id without a row is not counted, so total is the number of rows found, not of ids.
    if (!row) continue;
    auto st = row->find("status");
    const std::string status = st != row->end() && st->is_string() ? st->get<std::string>() : "unknown";
    ++counts[status];
    // Stays null when no owner is known for the node; false means that another scope owns it.
    Json owned = nullptr;
    if (known && !known->owners.empty())
      if (auto o = known->owners.find(id); o != known->owners.end()) {
        owned = o->second == canonical;
        if (o->second == canonical) ++owned_counts[status];
      }
    if (!open_status(status)) continue;
    const Json* claim = nullptr;
    if (claims)
      if (auto c = claims->find(id); c != claims->end()) claim = &c->second;
    nodes.push_back(node_entry(id, status, *row, claim, claims_read, owned, now));
  }

  std::uint64_t total = 0;
  for (const auto& [s, n] : counts) total += n;
  Json f = Json::object();
  f["status"] = "ok";
  f["total"] = total;
  f["counts"] = ordered_counts(counts);
  // Nulls with a reason keep an unknown territory apart from a team that owns nothing, which gets
  // a total of 0.
  if (!known) {
    f["owned_total"] = nullptr;
    f["owned_counts"] = nullptr;
    f["owned_reason"] = std::get<std::string>(territory);
  } else if (!known->live_scopes.contains(canonical)) {
    f["owned_total"] = nullptr;
    f["owned_counts"] = nullptr;
    f["owned_reason"] = "no live registry row holds this team";
  } else {
    std::uint64_t owned_total = 0;
    for (const auto& [s, n] : owned_counts) owned_total += n;
    f["owned_total"] = owned_total;
    f["owned_counts"] = ordered_counts(owned_counts);
    f["owned_reason"] = nullptr;
  }
  // Taken before the move, which would leave nodes without its entries.
  const std::uint64_t listed = nodes.size();
  f["nodes"] = std::move(nodes);
  // Cannot go below zero, as each listed node was counted first. With 3 ready and 2 done, total is
  // 5, listed is 3 and omitted is 2.
  f["omitted"] = total - listed;
  return f;
}

}  // namespace jiv::org_fold
