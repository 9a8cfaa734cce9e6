/*
 * Closes nodes held as JSON rows and carries the effect through the graph around them. The
 * mutation from close_node refuses or re-parents live children, stamps the node, credits cost,
 * session and points from a roll-up computed beforehand, then walks up to close finished
 * ancestors. That order matters: the walk judges a parent by its children's completed_at, so the
 * node must be stamped first. Two cascade forms, one scanning the rows and one using ParentIndex,
 * feed a single walk. The actor stamped on closes comes from a per-thread pointer that
 * OneClosingActor scopes set and restore.
 */
#include "graph/writes/close.h"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "backlog/pr_url/pr_url.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "graph/writes/internal/process_state.h"
#include "graph/writes/internal/row_text.h"
#include "graph/writes/workflows.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_trace/decision_trace.h"
#include "registry/self/self_identity.h"

namespace jiv::backlog::workflows {

namespace {

using writes_internal::kMaxChainLevels;
using writes_internal::row_of;
using writes_internal::text_at;

// A ledger far past any real one is not read whole into memory.
constexpr std::size_t kLedgerCap = 256u << 20;

std::optional<std::string> close_str(const Json& row, std::string_view key) { return graph_store::s_str(row, key); }

// A missing field, a blank string and an unparseable time all give nullopt. A caller that must
// tell an unreadable stamp from an absent one asks nonblank_text as well.
std::optional<time_text::Clock::time_point> instant(const Json& row, std::string_view key) {
  const std::string* t = text_at(row, key);
  if (!t) return std::nullopt;
  std::string_view s = text::trim(*t, text::Blanks::Unicode);
  if (s.empty()) return std::nullopt;
  return time_text::parse_rfc3339(s);
}

bool nonblank_text(const Json& row, std::string_view key) {
  const std::string* t = text_at(row, key);
  return t && !text::trim(*t, text::Blanks::Unicode).empty();
}

// Floats and strings fail even when they look whole: 4.0 and "4" are refused, 0 passes. Unsigned
// values are accepted first, because one above INT64_MAX could read as negative through the signed
// conversion below.
bool non_negative_int(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return false;
  if (it->is_number_unsigned()) return true;
  return it->is_number_integer() && it->get<std::int64_t>() >= 0;
}

// Without an ambient handle the session is null and the actor kind is worked out from an empty
// handle.
Json resolve_closed_by() {
  auto handle = identity::ambient_agent_handle();
  Json out = Json::object();
  out["session"] = handle ? Json(*handle) : Json(nullptr);
  out["actor_kind"] = decision_trace::actor_kind_in(paths::AgentsHome::from_env().path(), handle.value_or(""), "verb");
  return out;
}

// Outside any OneClosingActor scope the identity is resolved afresh for each close.
Json closed_by() { return internal::t_closing_actor ? internal::t_closing_actor->actor() : resolve_closed_by(); }

// The recency key of a ledger entry: when it ended, else when it started.
std::string_view recency_key(const Json& entry) {
  // The keys are compared as text, not as parsed instants. An entry with neither field gets the
  // empty key, which sorts before any other. The view points into the entry and is valid only
  // while that string is unchanged.
  if (const std::string* c = text_at(entry, "completed")) return *c;
  if (const std::string* s = text_at(entry, "started")) return *s;
  return {};
}

}  // namespace

// ---- completion fields ------------------------------------------------------------

OneClosingActor::OneClosingActor() : outer_(internal::t_closing_actor) { internal::t_closing_actor = this; }

// Putting the outer scope back is what makes nesting work, so scopes must end in the reverse order
// of their start, as block locals do.
OneClosingActor::~OneClosingActor() { internal::t_closing_actor = outer_; }

const Json& OneClosingActor::actor() {
  // Resolving late means a scope in which nothing closes never pays for the identity lookup.
  if (!actor_) actor_ = resolve_closed_by();
  return *actor_;
}

void apply_completion_fields(Json& row, bool merged) {
  // These keys stay in the row as explicit nulls, and are added as nulls where they were absent;
  // deferred_kind is removed outright.
  for (const char* key : {"locked_by", "locked_at", "deferred_at", "deferred_reason", "queued_at", "queued_reason"})
    row[key] = nullptr;
  row.erase("deferred_kind");
  row["status"] = "done";
  row["completed_at"] = time_text::isoformat(time_text::now());
  // Without the flag an existing merge_status is left as it is, not cleared. The completion note
  // is not touched here either, so callers can keep or set their own.
  if (merged) row["merge_status"] = "merged";
  row["closed_by"] = closed_by();
}

void clear_completion_fields(Json& row, std::string_view reason, std::string_view status) {
  row["completed_at"] = nullptr;
  row["completion_note"] = nullptr;
  // This is the stamp the reopen-precedence tests compare with merges and child closes. Until one
  // at least as late exists, an automatic close does not win over the reopen.
  row["reopened_at"] = time_text::isoformat(time_text::now());
  row["reopened_reason"] = std::string(reason);
  row.erase("reopen_warning");
  row["closed_by"] = nullptr;
  row["status"] = std::string(status);
}

// A pr_number of 0 counts as a pull request here, while -1, 4.0 or "4" do not, so a planned row
// with one of those gets the UNVERIFIED note.
std::string auto_closed_note(const Json& row) {
  // A parent with a plan of its own and no PR closed only because its children
  // did: nothing shows that its own deliverables shipped.
  if (truthy_field(row, "plan_path") && !non_negative_int(row, "pr_number"))
    return "auto-closed: all children complete; own plan deliverables UNVERIFIED (plan_path set, no PR)";
  return "auto-closed: all children complete";
}

// A warning that is not an object, or whose child is missing or not a string, is left in place.
void clear_reopen_warning_if_child_matches(Json& row, std::string_view child_id) {
  auto it = row.find("reopen_warning");
  if (it == row.end() || !it->is_object()) return;
  if (const std::string* child = text_at(*it, "child"); child && *child == child_id) row.erase("reopen_warning");
}

// ---- reopen precedence ------------------------------------------------------------

bool reopen_outranks_merge(const Json& row, std::string_view merge_time) {
  // Instants are compared, so offsets count: a reopen at 01:00+01:00 equals a merge at 00:00Z. On
  // a tie the merge wins. A blank or unreadable merge time cannot win against a readable reopen.
  if (auto reopened = instant(row, "reopened_at")) {
    std::string_view m = text::trim(merge_time, text::Blanks::Unicode);
    auto merged = m.empty() ? std::nullopt : time_text::parse_rfc3339(m);
    return !merged || *merged < *reopened;
  }
  // A reopen stamp nobody can read still records that someone reopened it.
  return nonblank_text(row, "reopened_at");
}

namespace {

// The one rule behind both public forms; child_row turns an element of the list, a row or a
// pointer to one, into a row reference.
template <class Children, class Row>
bool reopen_outranks_closes(const Json& row, const Children& children, Row child_row) {
  if (auto reopened = instant(row, "reopened_at")) {
    // One child closed at or after the reopen is enough to answer false. Children without a
    // readable completed_at are passed over, so an empty list answers true.
    for (const auto& child : children)
      if (auto closed = instant(child_row(child), "completed_at"); closed && *closed >= *reopened) return false;
    return true;
  }
  // With an unreadable but nonblank stamp the children's close times are not looked at, and the
  // reopen wins.
  return nonblank_text(row, "reopened_at");
}

// The cascade up from `start` (the row of `id`); `level(parent)` gives the
// parent's row (or null) and its children, as they are now.
template <class Level>
std::vector<std::string> cascade_up(const Json* start, std::string_view id, Level level) {
  std::vector<std::string> closed;
  // An unknown id has no parent to climb to, so nothing closes.
  if (!start) return closed;
  std::optional<std::string> parent = close_str(*start, "parent");
  // The level limit bounds the walk even if parent links form a loop.
  for (int lvl = 0; parent && lvl < kMaxChainLevels; ++lvl) {
    // The level is fetched only now, after the one below was stamped. Taking the pair by auto
    // keeps a reference member a reference, so the indexed form does not copy its child list.
    auto [row, children] = level(*parent);
    if (!row) break;
    // Three things hold a parent: it is closed already, it was reopened after its children closed,
    // or a child is still open. The walk ends at the first held parent, since nothing changed
    // there for the levels above to react to.
    if (truthy_field(*row, "completed_at") || reopen_outranks_closes_of(*row, children) ||
        !all_children_closed(*row, children)) {
      // The warning is cleared even on the parent that stays open, and it is matched against the
      // node the cascade started from, not the child just below.
      clear_reopen_warning_if_child_matches(*row, id);
      break;
    }
    clear_reopen_warning_if_child_matches(*row, id);
    // Stamping completed_at here lets the next level count this parent as a closed child. The
    // close time is now, so a grandparent reopened last week no longer outranks it. The false
    // keeps the cascade from claiming a merge.
    apply_completion_fields(*row, false);
    // A note of its own stays, even blanks: the gate then judges it as written.
    if (const std::string* note = text_at(*row, "completion_note"); !note || note->empty())
      (*row)["completion_note"] = auto_closed_note(*row);
    row->erase("mission_active");
    closed.push_back(*parent);
    parent = close_str(*row, "parent");
  }
  return closed;
}

}  // namespace

// The spelled-out return type of the lambda matters: a deduced one would return a copy of each
// child row.
bool reopen_outranks_child_closes(const Json& row, const std::vector<Json>& children) {
  return reopen_outranks_closes(row, children, [](const Json& c) -> const Json& { return c; });
}

bool reopen_outranks_closes_of(const Json& row, const std::vector<Json*>& children) {
  return reopen_outranks_closes(row, children, [](const Json* c) -> const Json& { return *c; });
}

// ---- cascades ---------------------------------------------------------------------

std::vector<std::string> cascade_close_parents(Rows& rows, std::string_view id) {
  return cascade_up(row_of(rows, id), id, [&](const std::string& parent) {
    // The parent's row and its children in one pass: a close cascades up
    // from every closed node, so each level costs one walk of the graph.
    std::pair<Json*, std::vector<Json*>> out{nullptr, {}};
    // The whole list is scanned because the parent may stand before or after its children. Of rows
    // sharing an id the first is taken, as ParentIndex does too.
    for (auto& r : rows) {
      if (!out.first)
        if (const std::string* rid = text_at(r, "id"); rid && *rid == parent) out.first = &r;
      if (const std::string* p = text_at(r, "parent"); p && *p == parent) out.second.push_back(&r);
    }
    return out;
  });
}

// Both maps hold pointers into the rows, so adding or removing rows while the index lives can
// leave them dangling.
ParentIndex::ParentIndex(Rows& rows) : rows_(rows) {
  by_id_.reserve(rows.size());
  // emplace keeps the first row for a repeated id; rows without a string id are left out of this
  // map but can still be listed as children.
  for (auto& r : rows)
    if (const std::string* id = text_at(r, "id")) by_id_.emplace(*id, &r);
  parents_changed();
}

Json* ParentIndex::row(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : it->second;
}

// The shared empty list lets an unknown parent return a valid reference. A reference to a real
// list does not survive parents_changed, which clears the map.
const std::vector<Json*>& ParentIndex::children(std::string_view parent) const {
  static const std::vector<Json*> kNone;
  auto it = children_.find(std::string(parent));
  return it == children_.end() ? kNone : it->second;
}

// A move is rare (a closed node that still had live children), and may touch
// any row that shares a moved child's id: the children are read again whole.
void ParentIndex::parents_changed() {
  // The id map is not rebuilt, so this call covers changed parents but not changed ids.
  children_.clear();
  for (auto& r : rows_)
    if (const std::string* p = text_at(r, "parent")) children_[*p].push_back(&r);
}

std::vector<std::string> cascade_close_parents(ParentIndex& index, std::string_view id) {
  return cascade_up(index.row(id), id, [&](const std::string& parent) {
    // The pair type is written out so that its second member is a reference; a deduced pair would
    // copy the child list at each level.
    return std::pair<Json*, const std::vector<Json*>&>(index.row(parent), index.children(parent));
  });
}

std::vector<Reparent> reparent_live_children(Rows& rows, std::string_view id) {
  std::vector<Reparent> moves;
  // The ids are collected before anything moves.
  const std::vector<std::string> kids = live_child_ids(rows, id);
  if (kids.empty()) return moves;
  std::optional<std::string> ancestor;
  if (const Json* self = row_of(rows, id)) {
    std::optional<std::string> at = close_str(*self, "parent");
    // Visited ids are remembered so that a parent loop above the node ends the search instead of
    // running to the level limit.
    std::unordered_set<std::string> seen;
    for (int step = 0; at && step < kMaxChainLevels; ++step) {
      // Meeting an empty parent, the closing node itself or an id seen before ends the search
      // without an ancestor, and the children are then left with no parent.
      if (at->empty() || *at == id || !seen.insert(*at).second) break;
      const Json* row = row_of(rows, *at);
      if (!row) break;
      // Ancestors that are not live are stepped over: with n under closed mid under live top, the
      // children of n go to top.
      if (is_live(*row)) {
        ancestor = *at;
        break;
      }
      at = close_str(*row, "parent");
    }
  }
  const std::unordered_set<std::string> moving(kids.begin(), kids.end());
  for (auto& r : rows) {
    const std::string* rid = text_at(r, "id");
    if (!rid || !moving.count(*rid)) continue;
    // Without an ancestor the parent is set to null, not removed.
    r["parent"] = ancestor ? Json(*ancestor) : Json(nullptr);
    moves.emplace_back(*rid, ancestor);
  }
  return moves;
}

namespace {

// A pull request's key: its integer number and the lower-case slug of its URL.
std::optional<std::pair<std::int64_t, std::string>> pr_key(const Json& number, const Json* url) {
  std::int64_t n = 0;
  if (number.is_number_integer()) n = number.get<std::int64_t>();
  else if (number.is_number_unsigned() && number.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    n = static_cast<std::int64_t>(number.get<std::uint64_t>());
  else return std::nullopt;
  std::optional<std::string> text;
  if (url && url->is_string()) text = url->get<std::string>();
  // A reference whose URL yields no slug gets an empty one, so it matches only an owner reference
  // with the same number and an empty slug. Lower-casing makes the match ignore the case of the
  // URL.
  auto slug = pr_link::repo_slug_from_url(text);
  return std::make_pair(n, slug ? text::unicode_lower(*slug) : std::string());
}

// The owner's pull requests leave the released row's additional references.
void drop_owner_pr_refs(Json& row, const std::set<std::pair<std::int64_t, std::string>>& owner_prs) {
  // A value that is not a list is left untouched.
  auto it = row.find("additional_prs");
  if (it == row.end() || !it->is_array()) return;
  Json kept = Json::array();
  for (const auto& e : *it) {
    if (e.is_object())
      if (auto n = e.find("number"); n != e.end()) {
        auto u = e.find("url");
        // The continue belongs to the loop over the references and skips the push below. Entries
        // that are not objects, lack a number or give no key are kept.
        if (auto key = pr_key(*n, u == e.end() ? nullptr : &*u); key && owner_prs.count(*key)) continue;
      }
    kept.push_back(e);
  }
  *it = std::move(kept);
}

}  // namespace

void release_contained_row(Json& row, std::string_view owner_id,
                           const std::set<std::pair<std::int64_t, std::string>>& owner_prs) {
  row.erase("contained_in");
  if (!owner_prs.empty()) {
    if (auto n = row.find("pr_number"); n != row.end()) {
      auto u = row.find("pr_url");
      if (auto key = pr_key(*n, u == row.end() ? nullptr : &*u); key && owner_prs.count(*key)) {
        // The three fields go together, so the row does not keep the merge state of a pull request
        // it no longer names.
        row["pr_number"] = nullptr;
        row["pr_url"] = nullptr;
        row["merge_status"] = nullptr;
      }
    }
    drop_owner_pr_refs(row, owner_prs);
  }
  // The stamp is written even when no pull request matched or the owner had none.
  row["released_from"] = std::string(owner_id);
}

std::string reparent_receipt(const std::vector<Reparent>& moves) {
  std::vector<std::string> parts;
  for (const auto& [child, parent] : moves) parts.push_back(fmt::format("{} -> {}", child, parent.value_or("(none)")));
  return fmt::format("re-parented {} stranded child(ren) under terminal parents: {}", moves.size(),
                     fmt::join(parts, ", "));
}

// ---- ledger roll-up ---------------------------------------------------------------

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

Rollup rollup_from_document(const Json& node, const Json& ledger) {
  Rollup out;
  if (!node.is_object()) return out;
  // A contained child is costed with the owner that ships it.
  if (const std::string* c = text_at(node, "contained_in"); c && !c->empty()) return out;
  const std::string* plan = text_at(node, "plan_path");
  if (!plan || plan->empty()) return out;
  // Both sides are normalized before comparison, so different spellings of one path can meet:
  // "plans/a.md#step" and "plans/a.md//" both match "plans/a.md".
  const std::string key = normalize_plan_path(*plan);
  const Json* entries = nullptr;
  if (ledger.is_array()) {
    entries = &ledger;
  } else if (ledger.is_object()) {
    auto it = ledger.find("entries");
    if (it != ledger.end() && it->is_array()) entries = &*it;
  }
  if (!entries) return out;
  std::vector<const Json*> matched;
  for (const auto& e : *entries)
    if (const std::string* p = text_at(e, "plan_path"); p && normalize_plan_path(*p) == key) matched.push_back(&e);
  // No match leaves has_cost false. A match without a cost still sets it, with a total of 0, so
  // callers can tell free work from unknown work.
  if (matched.empty()) return out;

  double total = 0.0;
  const Json* latest = nullptr;
  for (const Json* e : matched) {
    Json record = Json::object();
    const std::string* sid = text_at(*e, "jiv_id");
    if (!sid) sid = text_at(*e, "session_id");
    if (!sid)
      if (auto s = e->find("sessions"); s != e->end() && s->is_array() && !s->empty() && s->front().is_string())
        sid = &s->front().get_ref<const std::string&>();
    record["session_id"] = sid ? Json(*sid) : Json(nullptr);
    double cost = 0.0;
    // Each cost is rounded before it is added, so the total agrees with the records: two costs of
    // 0.00005 become 0.0001 each and total 0.0002, where rounding only the sum gives 0.0001. A
    // cost that is not a number counts as 0.
    if (auto c = e->find("cost_usd"); c != e->end() && c->is_number()) cost = round4(c->get<double>());
    record["cost_usd"] = cost;
    total += cost;
    const std::string* ts = text_at(*e, "completed");
    if (!ts) ts = text_at(*e, "started");
    record["timestamp"] = ts ? Json(*ts) : Json(nullptr);
    out.cost_sessions.push_back(std::move(record));
    // Of equal keys the later entry wins, so ">=".
    if (!latest || recency_key(*e) >= recency_key(*latest)) latest = e;
    // The first points value in ledger order wins, not the latest entry's. Null is skipped but 0
    // counts: null, 0, 5 gives 0.
    if (!out.points)
      if (auto p = e->find("points"); p != e->end() && !p->is_null()) out.points = *p;
  }
  out.has_cost = true;
  // Adding rounded doubles can leave a tiny binary remainder, so the sum is rounded again.
  out.cost_usd = round4(total);
  if (const std::string* s = text_at(*latest, "jiv_id")) {
    out.session = *s;
  } else if (const std::string* s2 = text_at(*latest, "session_id")) {
    out.session = *s2;
  } else if (auto s3 = latest->find("sessions");
             s3 != latest->end() && s3->is_array() && !s3->empty() && s3->back().is_string()) {
    // The per-entry records take the first session; the latest session is the last.
    out.session = s3->back().get<std::string>();
  }
  return out;
}

Rollup rollup_from_ledger(const Json& node) {
  // These tests repeat those of rollup_from_document so that a node that cannot match does not
  // cost a read and parse of the ledger.
  if (!node.is_object()) return {};
  if (const std::string* c = text_at(node, "contained_in"); c && !c->empty()) return {};
  if (const std::string* p = text_at(node, "plan_path"); !p || p->empty()) return {};
  auto dir = settings::state_dir();
  if (!dir) return {};
  auto text = safe_read::read_regular(*dir / "ledger.json", kLedgerCap);
  if (!text) return {};
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return {};
  return rollup_from_document(node, doc);
}

// ---- the close mutation -----------------------------------------------------------

backlog::ChangeFn close_node(CloseInput in, CloseReport& report) {
  // The report is held by reference and must outlive the returned function. The input is moved in
  // and stays unchanged between calls, so a retry starts from the same values.
  return [in = std::move(in), &report](Rows& rows) -> Result<bool, backlog::DbError> {
    report = CloseReport{};  // a retried attempt replaces every slot
    // The node and the parents its close cascades to are closed by one actor.
    OneClosingActor closing;
    // The refusals below return before the first change to the rows, so answering false leaves
    // them as they were.
    Json* row = row_of(rows, in.id);
    if (!row) {
      report.not_found = true;
      return false;
    }
    // Here a `completed_at` of false is not a close; the verb's early look says otherwise.
    if (truthy_field(*row, "completed_at")) {
      report.already_done = true;
      return false;
    }
    if (auto live = live_child_ids(rows, in.id); !live.empty()) {
      if (!in.force) {
        report.live_children = std::move(live);
        return false;
      }
      report.reparented = reparent_live_children(rows, in.id);
      row = row_of(rows, in.id);
    }
    apply_completion_fields(*row, in.merged);
    // A numeric cost already in the row wins, even 0, while a string such as "12" is replaced.
    // JSON has no infinity or NaN, so a total that is not finite is stored as null.
    if (in.rollup.has_cost && !(row->contains("cost_usd") && (*row)["cost_usd"].is_number()))
      (*row)["cost_usd"] = std::isfinite(in.rollup.cost_usd) ? Json(in.rollup.cost_usd) : Json(nullptr);
    if (!in.rollup.cost_sessions.empty()) {
      auto cs = row->find("cost_sessions");
      // Only a list with something in it is kept; a missing, empty or malformed value is replaced.
      if (cs == row->end() || !cs->is_array() || cs->empty()) (*row)["cost_sessions"] = Json(in.rollup.cost_sessions);
    }
    // A planner's hold on the node is not the session that did the work.
    const model::NodeClaim claim = backlog::nodes::claim_for_node(in.id);
    // The claim's harness session is preferred to locked_by, which serves when there is no such
    // session.
    std::optional<std::string> claim_session;
    if (claim.ordinary_holder && claim.locked_by)
      claim_session = claim.locked_by_harness_session ? claim.locked_by_harness_session : claim.locked_by;
    const std::optional<std::string> own = close_str(*row, "session_id");
    // The order is claim, the row's own session, the ambient session, then the ledger's.
    std::optional<std::string> chosen = claim_session ? claim_session
                                        : own         ? own
                                        : in.ambient_session ? in.ambient_session
                                                             : in.rollup.session;
    // The row's own session is never replaced, even when the claim is credited.
    if (!own && chosen) (*row)["session_id"] = *chosen;
    // The reported session can differ from the stored one: a row holding "B" closed under a claim
    // of "sess-A" reports "sess-A" and keeps "B".
    if (chosen) report.session = chosen;
    if (in.rollup.points) {
      // Points of 0 count as set and are kept; only a missing or null value is filled.
      auto p = row->find("points");
      if (p == row->end() || p->is_null()) (*row)["points"] = *in.rollup.points;
    }
    if (const std::string* plan = text_at(*row, "plan_path")) report.plan_path = *plan;
    // This runs last because the parent is judged by the completed_at stamped above, and after any
    // re-parenting so that moved children are counted under their new parent.
    report.closed_parents = cascade_close_parents(rows, in.id);
    return true;
  };
}

}  // namespace jiv::backlog::workflows
