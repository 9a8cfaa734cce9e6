/*
 * Finds the ready, planned nodes that nobody holds and can merge them into a list that lacks them.
 * Classification reduces the claims to a state per node id, filters the rows on their own fields,
 * and only then reads the remaining plans and drops rows with a hold. What is left is sorted by
 * the ready queue's keys and wrapped in a report. One row pass supplies the id table, parents,
 * plans, hold verdicts and sort keys, so every step judges the same rows. A claim key or row id
 * that cannot be read fails the whole call instead of giving a partial report.
 */
#include "backlog/undispatched/undispatched.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backlog/ready/dispatch_hold.h"
#include "backlog/ready/plan_rung.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::backlog::undispatched {

using json_text::Json;
namespace ready = backlog_ready;

namespace {

const Json* member(const Json& o, const char* key) { return ready::row_member(o, key); }

// Points into the row without copying, so the result is valid only while the row stays unchanged.
// A missing key and a value of another type both give nullptr.
const std::string* string_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Without a wanted value every row passes, even one that lacks the key; with one, a missing or
// non-text field does not match.
bool text_equals(const Json& row, const char* key, const std::optional<std::string>& want) {
  if (!want) return true;
  const auto* v = string_at(row, key);
  return v && *v == *want;
}

// A `pr_number` of 0 means no pull request, and so does a 0 inside `additional_prs`. Elements
// there that are not objects are skipped.
bool has_pr(const Json& row) {
  if (ready::truthy_at(row, "pr_number")) return true;
  const Json* more = member(row, "additional_prs");
  if (!more || !more->is_array()) return false;
  return std::any_of(more->begin(), more->end(),
                     [](const Json& pr) { return pr.is_object() && ready::truthy_at(pr, "number"); });
}

// True at the first blocker that is not finished. A `blocked_by` that is not a list blocks
// nothing, and elements that are not text are ignored.
bool blocked(const Json& row, const ready::RowRefs& index) {
  const Json* list = member(row, "blocked_by");
  if (!list || !list->is_array()) return false;
  for (const auto& b : *list) {
    if (!b.is_string()) continue;
    auto it = index.find(b.get_ref<const std::string&>());
    if (it == index.end()) return true;  // a blocker nobody carries still blocks
    const Json& blocker = *it->second;
    const auto* status = string_at(blocker, "status");
    // Either sign is enough: a blocker still marked in_progress stops blocking once it has a
    // `completed_at`.
    bool finished = (status && *status == "done") || ready::truthy_at(blocker, "completed_at");
    if (!finished) return true;
  }
  return false;
}

// Collects the ids below `scope` at any depth. The child lists are built over all rows first
// because a child may be stored ahead of its parent. With `mid` under `ep` and `deep` under `mid`,
// the scope `ep` gives both; the scope itself is absent unless a cycle leads back to it.
std::set<std::string> descendants(const std::vector<Json>& rows, const std::string& scope) {
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& r : rows) {
    const auto* id = string_at(r, "id");
    const auto* parent = string_at(r, "parent");
    if (id && parent) children[*parent].push_back(*id);
  }
  std::set<std::string> out;
  std::vector<std::string> stack;
  if (auto it = children.find(scope); it != children.end()) stack = it->second;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // An id already collected is not expanded again, which is what ends the walk on a cycle of
    // parents.
    if (!out.insert(id).second) continue;
    if (auto it = children.find(id); it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// Call this for admitted rows only: the facts are fixed text and are not checked against the row.
Json report_row(const Json& row, const std::string& id) {
  auto value_or_null = [&](const char* key) {
    const Json* v = member(row, key);
    return v ? *v : Json(nullptr);
  };
  // The conditions of admission, restated per row: the same for every row, so built once.
  static const Json kFacts{{"status_ready", true}, {"plan_finalized", true}, {"leaf", true},
                           {"completed", false},   {"has_pr", false},         {"batch_owner", false},
                           {"blocked", false},     {"contained", false},      {"claim_state", nullptr}};
  // The keys are distinct, so each is appended without looking for it first.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Five fixed members and at most seven optional ones.
  members.reserve(12);
  members.emplace_back("id", id);
  members.emplace_back("priority", value_or_null("priority"));
  members.emplace_back("domain", value_or_null("domain"));
  members.emplace_back("plan_path", value_or_null("plan_path"));
  members.emplace_back("facts", kFacts);
  // Unlike the fixed members, which are written as null when absent, these are left out when
  // missing or null.
  for (const char* key : {"title", "project", "mission_id", "roadmap_id", "parent", "dispatch_verb", "dispatch_brief"})
    if (const Json* v = member(row, key); v && !v->is_null()) members.emplace_back(key, *v);
  return out;
}

}  // namespace

Result<Json, std::string> classify_planned_unclaimed(const std::vector<Json>& rows, const std::vector<Json>& claims,
                                                     const Scope& scope, ready::RowPass* given) {
  // The by-id table holds the rows themselves. It may hold a row under the
  // empty id too, which no lookup asks for: a row with an empty id fails the call.
  std::optional<ready::RowPass> own;
  // The caller's pass is used only if it was made over these very rows. Otherwise one is built in
  // `own`, which must live as long as the references taken from the pass.
  ready::RowPass& pass = given && given->over(rows) ? *given : own.emplace(rows);
  const ready::RowRefs& index = pass.index();

  std::map<std::string, std::string> claim_states;
  for (const auto& c : claims) {
    const auto* key = string_at(c, "key");
    // Checked before any row is looked at, so an unreadable key fails the call even when there are
    // no rows.
    if (!key) return tl::unexpected(std::string("claims unreadable: claim key is not a string"));
    // Keys of other kinds, such as `lane-slot:x`, are skipped, and so is the bare word `node`.
    if (key->size() < 5 || key->rfind("node:", 0) != 0) continue;
    const auto* state = string_at(c, "state");
    // A claim without a text state still bars its node, since admission asks only whether the id
    // is present. Of repeated keys the last one wins.
    claim_states[key->substr(5)] = state ? *state : "unknown";
  }

  const ready::IdSet& parent_ids = pass.parents();

  // Unset means no parent scope, whereas an empty set means a parent without descendants and
  // admits nothing.
  std::optional<std::set<std::string>> in_scope;
  if (scope.parent) in_scope = descendants(rows, *scope.parent);

  std::vector<const Json*> unheld;
  std::vector<Json> admitted;
  // One read per plan path for the whole classification (the pass's), so a
  // plan edited meanwhile cannot give two rows two answers.
  for (const auto& row : rows) {
    const auto* id = string_at(row, "id");
    // Tested ahead of the scopes, so an unreadable id fails the call even in a row that the scopes
    // would have left out.
    if (!id || id->empty()) return tl::unexpected(std::string("graph unreadable: entry id is not a string"));
    if (!text_equals(row, "project", scope.project) || !text_equals(row, "mission_id", scope.mission) ||
        !text_equals(row, "roadmap_id", scope.roadmap))
      continue;
    if (in_scope && !in_scope->count(*id)) continue;
    const auto* status = string_at(row, "status");
    const auto* plan = string_at(row, "plan_path");
    const auto* type = string_at(row, "type");
    // Being named as a parent by any row bars a node, even if that child is done. A row without a
    // `type` can still be admitted.
    const bool admit = !claim_states.count(*id) && status && *status == "ready" && plan &&
                       !text::trim(*plan, text::Blanks::Unicode).empty() && !(type && *type == "epic") &&
                       !parent_ids.count(*id) && !ready::truthy_at(row, "completed_at") && !has_pr(row) &&
                       !ready::truthy_at(row, "batch") && !blocked(row, index) &&
                       !ready::truthy_at(row, "contained_in");
    if (admit) unheld.push_back(&row);
  }
  // Each admitted row is asked for its holds, its plan first: those plans are read side by side.
  pass.read_plans_of(unheld);
  for (const Json* row : unheld) {
    // An invalid hold passes the node over just as one in force does.
    if (pass.hold_verdict(*row)) continue;
    admitted.push_back(report_row(*row, *string_at(*row, "id")));
  }

  // Only live claims count towards epics in progress, although a claim in any state bars its own
  // node above.
  ready::IdSet live;
  for (const auto& [id, state] : claim_states)
    if (state == "live") live.insert(id);
  const ready::IdSet& epics = pass.in_progress_epics(live);
  // A clock set before 1970 would give a negative time, so it is raised to 0.
  const std::int64_t now_ms = std::max<std::int64_t>(time_text::now_unix_ms(), 0);

  // Keys are paired with positions so that the sort moves small pairs and leaves the report rows
  // in place.
  std::vector<std::pair<ready::SortKey, std::size_t>> keyed;
  keyed.reserve(admitted.size());
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    // Rows that share an id also share the key of the one row the table holds for it.
    auto it = index.find(admitted[i]["id"].get_ref<const std::string&>());
    static const Json kNone;
    const Json& row = it == index.end() ? kNone : *it->second;
    keyed.emplace_back(pass.sort_key(row, epics, now_ms), i);
  }
  // Equal keys fall back to id order, and for equal ids the stable sort keeps store order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (ready::key_less(a.first, b.first)) return true;
    if (ready::key_less(b.first, a.first)) return false;
    return admitted[a.second]["id"].template get_ref<const std::string&>() <
           admitted[b.second]["id"].template get_ref<const std::string&>();
  });
  Json sorted = Json::array();
  // Moves each row out exactly once, so nothing may read `admitted` after this.
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(admitted[i]));

  Json report = Json::object();
  report["source"] = "jiv backlog undispatched --json";
  report["status"] = "ok";
  report["entries_scanned"] = rows.size();
  report["claims_scanned"] = claims.size();
  report["rows"] = std::move(sorted);
  return report;
}

// A report whose `rows` is missing or not a list offers nothing, and the given rows come back
// unchanged.
std::pair<std::vector<Json>, std::vector<Json>> prepend_missed_rows(std::vector<Json> rows, const Json& report) {
  std::vector<const Json*> offered;
  if (const Json* list = member(report, "rows"); list && list->is_array())
    for (const auto& r : *list) offered.push_back(&r);
  return prepend_missed_rows(std::move(rows), offered);
}

std::pair<std::vector<Json>, std::vector<Json>> prepend_missed_rows(std::vector<Json> rows,
                                                                   const std::vector<const Json*>& offered) {
  // These views point into the ids inside `rows`, so every lookup has to be done before the rows
  // are moved out below.
  std::set<std::string_view> have;
  for (const auto& r : rows)
    if (const auto* id = string_at(r, "id")) have.insert(*id);
  std::vector<Json> missed;
  // `have` is not extended here, so an id offered twice is added twice. Offered rows without a
  // text id are dropped.
  for (const Json* r : offered)
    if (const auto* id = string_at(*r, "id"); id && !have.count(*id)) missed.push_back(*r);
  std::vector<Json> combined;
  combined.reserve(missed.size() + rows.size());
  // Copied rather than moved because the missed rows are also returned on their own.
  combined.insert(combined.end(), missed.begin(), missed.end());
  combined.insert(combined.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  return {std::move(combined), std::move(missed)};
}

}  // namespace jiv::backlog::undispatched
