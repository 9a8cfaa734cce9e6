/*
 * Picks the rows of the work queues out of the raw board inputs. build_indexes runs first, since
 * the functions that ask who drives a node look claims and graph rows up in its maps;
 * mergeable_pr_rows must run before undriven_pr_rows, which reads its sets. Where a ScopeGate is
 * taken, gate.pass comes after the other filters, because it records the rows it turns away and an
 * earlier call would report rows that never belonged to the queue. The lookup helpers read missing
 * or mistyped input as null or an empty list instead of failing.
 */
#include "board/queues/rows.h"

#include <algorithm>
#include <filesystem>

#include "backlog/ready/dispatch_hold.h"
#include "board/budget/json_fields.h"
#include "board/prs/node_binding.h"
#include "board/prs/node_prs.h"

namespace jiv::org_board::queues {

using json_text::Json;

namespace {

const Json kNull = nullptr;

// Returns a reference, to the field or to the shared kNull, so lookups copy nothing and can be
// chained through a missing key.
const Json& at(const Json& row, const char* key) {
  if (!row.is_object()) return kNull;
  auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

const std::string* text(const Json& row, const char* key) {
  const Json& v = at(row, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

bool text_is(const Json& row, const char* key, std::string_view want) {
  const std::string* s = text(row, key);
  return s && *s == want;
}

bool high_priority(const Json& row) { return text_is(row, "priority", "p0") || text_is(row, "priority", "p1"); }

Json pick(const Json& row, std::initializer_list<const char*> keys) {
  Json o = Json::object();
  for (const char* k : keys) o[k] = at(row, k);
  return o;
}

const Json& array_of(const std::optional<Json>& v) {
  static const Json kEmpty = Json::array();
  return v && v->is_array() ? *v : kEmpty;
}

const Json& array_of(const SourceRead& r) { return array_of(r.value); }

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> usable(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
  // conversion, so it counts as no number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

std::uint64_t non_negative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

classify::NodeDriver driver_of(const Json& row, const BoardInputs& in, const Indexes& ix) {
  return classify::node_driver(row, ix.claims_by_node, in.holder_activity, in.scope, ix.worked, ix.drivers);
}

const Json& leg(const BoardInputs& in, const char* name) {
  if (!in.outstanding.value || !in.outstanding.value->is_object()) return kNull;
  return at(*in.outstanding.value, name);
}

}  // namespace

// Compares whole components, not characters: "/srv/r2" is not under "/srv/r", while
// "/srv/r/a/../b" is. Only the text of the paths is used, so symbolic links are not followed.
bool path_under(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path p = fs::path(path).lexically_normal(), r = fs::path(root).lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // A normalized "/srv/r/" ends in an empty component that the path need not match.
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// claims_by_node, children and row_refs hold pointers into the inputs, which must outlive the
// indexes and stay unchanged; rows_by_id holds copies. When two claims name one node, or two graph
// rows share an id, the later one wins.
Indexes build_indexes(const BoardInputs& in) {
  Indexes ix;
  for (const auto& claim : array_of(in.claims))
    if (const std::string* key = text(claim, "key"); key && key->starts_with("node:"))
      ix.claims_by_node[key->substr(5)] = &claim;
  if (in.graph_rows) {
    // The children serve the subtree check of unheld_progress_rows, which gives up without claims,
    // so they are not built then.
    if (!in.claims.error)
      for (const auto& row : *in.graph_rows)
        if (const std::string* parent = text(row, "parent")) {
          // Parent ids are folded to ASCII lower case, so "AB12" and "ab12" collect their children
          // under one key.
          std::string lower = *parent;
          for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          ix.children[lower].push_back(&row);
        }
    for (const auto& row : *in.graph_rows)
      if (const std::string* id = text(row, "id")) {
        ix.rows_by_id[*id] = row;
        ix.row_refs[*id] = &row;
      }
  }
  ix.worked = in.worked;
  ix.drivers = in.drivers;
  return ix;
}

std::vector<Json> undispatched_rows(const BoardInputs& in, ScopeGate& gate) {
  std::vector<Json> out;
  if (in.undispatched_rows.error) return out;
  for (const auto& row : array_of(in.undispatched_rows)) {
    if (!high_priority(row)) continue;
    if (const std::string* id = text(row, "id"); id && in.held.contains(*id)) continue;
    if (!gate.pass("undispatched", at(row, "id"), row)) continue;
    out.push_back(pick(row, {"id", "priority", "title"}));
  }
  return out;
}

std::vector<Json> unplanned_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate) {
  std::vector<Json> out;
  for (const auto& row : array_of(in.ready)) {
    if (!high_priority(row)) continue;
    const Json& plan = at(row, "plan_path");
    // A missing, null or empty plan_path means no plan; a value of another type, such as a number,
    // counts as one.
    if (!(plan.is_null() || (plan.is_string() && plan.get_ref<const std::string&>().empty()))) continue;
    const auto d = driver_of(row, in, ix);
    // The kind "none" can come with a claim, and such a node is left out here as well;
    // unheld_progress_rows accepts it and shows the claim's state.
    if (d.kind != "none" || d.claim) continue;
    if (!gate.pass("unplanned", at(row, "id"), row)) continue;
    out.push_back(pick(row, {"id", "priority", "title", "difficulty", "size", "tags", "dispatch_verb"}));
  }
  return out;
}

std::vector<Json> stalled_holder_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate) {
  std::vector<Json> out;
  for (const auto& row : array_of(in.claimed_nodes)) {
    if (!high_priority(row) || text_is(row, "status", "superseded") || text_is(row, "status", "done")) continue;
    const auto d = driver_of(row, in, ix);
    // The claim is read below, so a stalled driver without one is passed over.
    if (d.kind != "stalled" || !d.claim) continue;
    if (!gate.pass("stalled_holder", at(row, "id"), row)) continue;
    Json o = pick(row, {"id", "priority", "title"});
    o["holder"] = at(*d.claim, "holder");
    o["worker"] = classify::holder_token(*d.claim);
    o["claim_state"] = at(*d.claim, "state");
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Json> stale_claim_rows(const BoardInputs& in, ScopeGate& gate) {
  std::vector<Json> out;
  for (const auto& claim : array_of(in.claims)) {
    if (!classify::claim_is_dead(claim, in.holder_activity)) continue;
    const std::string* key = text(claim, "key");
    // "node:ab12" gives the node "ab12". A claim on anything else has no node: it stays on a fleet
    // board, but a team board drops and counts it.
    const Json node = key && key->size() >= 5 && key->starts_with("node:") ? Json(key->substr(5)) : Json(nullptr);
    if (!gate.pass("stale_claim", node, claim)) continue;
    out.push_back(pick(claim, {"key", "holder", "state"}));
  }
  return out;
}

std::vector<Json> unheld_progress_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate) {
  std::vector<Json> out;
  // Without the claims, nodes that are held would look unheld, so an unread source gives no rows
  // at all.
  if (in.claims.error || !in.graph_rows) return out;
  for (const auto& row : *in.graph_rows) {
    if (!high_priority(row) || !text_is(row, "status", "in_progress") || !at(row, "superseded_by").is_null()) continue;
    // A completed_at that starts with "deferred:" does not mean the node is finished, so the row
    // stays a candidate; other non-empty text rules it out.
    if (const std::string* done = text(row, "completed_at");
        done && !done->empty() && !(done->size() >= 9 && done->starts_with("deferred:")))
      continue;
    if (classify::node_has_pr(row)) continue;
    const auto d = driver_of(row, in, ix);
    if (d.kind != "none") continue;
    std::set<std::string> visited;
    const std::string* id = text(row, "id");
    // A node in progress is not reported while its subtree is held: the work going on below
    // accounts for it.
    if (classify::subtree_held(id ? *id : "", ix.children, ix.claims_by_node, in.holder_activity, in.scope, ix.worked,
                               ix.drivers, visited))
      continue;
    if (!gate.pass("unheld_progress", at(row, "id"), row)) continue;
    Json o = pick(row, {"id", "priority", "title"});
    if (d.claim) o["claim_state"] = at(*d.claim, "state");
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Json> blocked_child_rows(const BoardInputs& in, ScopeGate& gate) {
  std::vector<Json> out;
  for (const auto& row : array_of(in.blocked))
    if (gate.pass("blocked_child", at(row, "id"), row)) out.push_back(row);
  return out;
}

std::vector<Json> stranded_tree_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate) {
  std::vector<Json> out;
  // With one of these unread, a tree that is in use could look abandoned, so no rows are given.
  if (in.stranded.error || in.claims.error || in.drivers.error || in.holder_activity_error || !in.graph_rows)
    return out;
  for (const auto& tree : array_of(in.stranded)) {
    // Values that are not usable integers count as 0, so a tree needs a positive dirty or unpushed
    // number and at least 60 idle minutes; a missing idle_minutes leaves it out.
    const auto dirty = usable(at(tree, "dirty")).value_or(0), unpushed = usable(at(tree, "unpushed")).value_or(0);
    if (dirty <= 0 && unpushed <= 0) continue;
    if (usable(at(tree, "idle_minutes")).value_or(0) < 60) continue;
    const std::string* id = text(tree, "id");
    if (!id) continue;
    auto node = ix.row_refs.find(*id);
    if (node == ix.row_refs.end()) continue;
    if (driver_of(*node->second, in, ix).kind != "none") continue;
    if (!gate.pass("stranded_tree", at(*node->second, "id"), tree)) continue;
    out.push_back(tree);
  }
  return out;
}

MergeableRows mergeable_pr_rows(const BoardInputs& in, ScopeGate& gate) {
  // Links PR numbers to nodes through pr_number and additional_prs. When two nodes name the same
  // PR the later row wins, so the gate sees one node for it.
  std::map<std::int64_t, std::string> pr_to_node;
  for (const auto& row : array_of(in.pr_nodes)) {
    const std::string* id = text(row, "id");
    if (!id) continue;
    if (auto n = usable(at(row, "pr_number"))) pr_to_node[*n] = *id;
    if (const Json& extra = at(row, "additional_prs"); extra.is_array())
      for (const auto& e : extra)
        if (auto n = usable(at(e, "number"))) pr_to_node[*n] = *id;
  }
  std::map<std::int64_t, const Json*> gates;
  for (const auto& g : array_of(in.pr_gates))
    if (auto n = usable(at(g, "number"))) gates[*n] = &g;
  MergeableRows out;
  for (const auto& pr : array_of(in.prs)) {
    const auto number = usable(at(pr, "number")).value_or(-1);
    auto bound = pr_to_node.find(number);
    const Json node = bound == pr_to_node.end() ? Json(nullptr) : Json(bound->second);
    if (!gate.pass("mergeable_pr", node, pr)) continue;
    auto g = gates.find(number);
    Json o = Json::object();
    o["number"] = at(pr, "number");
    o["title"] = at(pr, "title");
    o["ready"] = g == gates.end() ? kNull : at(*g->second, "ready");
    const Json& blockers = g == gates.end() ? kNull : at(*g->second, "ready_blockers");
    // No gate row, or one without the key, gives an empty list; a null that the gate row itself
    // holds is kept as null.
    o["ready_blockers"] = g == gates.end() || (g->second->is_object() && !g->second->contains("ready_blockers"))
                              ? Json::array()
                              : blockers;
    // A null "ready" is not equal to true, so a PR whose state is unknown is listed but not
    // counted.
    const bool actionable = o["ready"] == true;
    o["actionable"] = actionable;
    if (actionable) ++out.ready;
    if (auto n = usable(o["number"])) {
      // undriven_pr_rows skips the PRs in both sets. A ready PR enters auto_merge only when
      // autonomous_merge is set; without it the PR stays a candidate there.
      if (o["ready"].is_null()) out.ready_unknown.insert(*n);
      if (in.autonomous_merge && actionable) out.auto_merge.insert(*n);
    }
    out.rows.push_back(std::move(o));
  }
  return out;
}

std::vector<Json> undriven_pr_rows(const BoardInputs& in, const Indexes& ix, const MergeableRows& merge,
                                   ScopeGate& gate) {
  std::vector<Json> out;
  if (in.pr_nodes.error || in.claims.error) return out;
  // Nodes contained in another node are left out below; without graph rows none are known and the
  // set stays empty.
  std::set<std::string> contained;
  if (in.graph_rows)
    for (const auto& row : *in.graph_rows)
      if (const std::string* within = text(row, "contained_in"); within && !within->empty())
        if (const std::string* id = text(row, "id")) contained.insert(*id);
  for (const auto& row : array_of(in.pr_nodes)) {
    const std::string* id = text(row, "id");
    if (id && contained.contains(*id)) continue;
    if (is_terminal(row)) continue;
    const std::string status = prs::derived_status(row);
    if (status == "blocked" || status == "deferred") continue;
    // The hold check and the PR references use the graph's row for this node when there is one,
    // and fall back to the row at hand.
    const Json* full = &row;
    if (id)
      if (auto it = ix.rows_by_id.find(*id); it != ix.rows_by_id.end()) full = &it->second;
    if (auto hold = backlog_ready::dispatch_hold_verdict(*full, ix.rows_by_id); hold && hold->second) continue;
    if (driver_of(row, in, ix).kind != "none") continue;
    // One PR can be bound to several nodes. If another of them has a driver the PR is being
    // driven, even though this node has none, so the row is dropped.
    bool sibling_driven = false;
    if (in.graph_rows)
      for (const auto& ref : prs::node_pr_refs(*full)) {
        for (const auto& other : prs::nodes_binding_pr(*in.graph_rows, ref.number)) {
          if (id && other == *id) continue;
          auto node = ix.row_refs.find(other);
          if (node != ix.row_refs.end() && driver_of(*node->second, in, ix).kind != "none") sibling_driven = true;
        }
        if (sibling_driven) break;
      }
    if (sibling_driven) continue;
    if (auto n = usable(at(row, "pr_number")); n && (merge.auto_merge.contains(*n) || merge.ready_unknown.contains(*n)))
      continue;
    if (!gate.pass("undriven_pr", at(row, "id"), row)) continue;
    Json o = pick(row, {"id", "priority", "title"});
    o["status"] = status;
    o["pr_number"] = at(row, "pr_number");
    o["pr_url"] = at(row, "pr_url");
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Json> unreachable_worker_rows(const BoardInputs& in, ScopeGate& gate) {
  std::vector<Json> out;
  for (const auto& row : array_of(in.needs)) {
    if (text_is(row, "kind", "operator_question")) continue;
    if (!gate.pass("unreachable_worker", at(row, "node"), row)) continue;
    out.push_back(pick(row, {"kind", "name", "node"}));
  }
  return out;
}

LaneRows operator_lane_rows(const BoardInputs& in) {
  LaneRows out;
  if (in.lane.error) return out;
  for (const auto& item : array_of(in.lane)) {
    const std::string* parked = text(item, "parked");
    // Counted before the done test, so an item both done and parked adds to the number but gives
    // no row.
    if (parked) ++out.parked;
    const Json& done = at(item, "done");
    if ((done.is_boolean() && done.get<bool>()) || text(item, "node") || parked) continue;
    Json o = Json::object();
    const std::string* t = text(item, "text");
    o["text"] = t ? *t : "";
    // A missing, non-integer or negative line number becomes 0, which no parsed item has, as lines
    // count from 1.
    o["line"] = usable(at(item, "line")).value_or(0) >= 0 ? usable(at(item, "line")).value_or(0) : 0;
    out.rows.push_back(std::move(o));
  }
  return out;
}

std::vector<Json> operator_question_rows(const BoardInputs& in) {
  std::vector<Json> out;
  if (const Json& qs = leg(in, "questions"); qs.is_array())
    for (const auto& q : qs) out.push_back(pick(q, {"id", "question", "ts", "session_id"}));
  return out;
}

std::pair<std::vector<Json>, std::uint64_t> fleet_task_rows(const BoardInputs& in) {
  std::vector<Json> out;
  std::uint64_t elsewhere = 0;
  for (const auto& task : array_of(in.fleet_tasks)) {
    // A task without a cwd is tied to no other repo and is kept. With root "/srv/r", a cwd of
    // "/srv/r/sub" is kept too, while "/srv/r2" is counted in "elsewhere".
    if (const std::string* cwd = text(task, "cwd"); cwd && !cwd->empty() && !path_under(*cwd, in.repo_root)) {
      ++elsewhere;
      continue;
    }
    out.push_back(pick(task, {"id", "lane", "text", "run", "node", "cwd", "ts"}));
  }
  return {std::move(out), elsewhere};
}

std::pair<std::vector<Json>, std::uint64_t> carveout_rows(const BoardInputs& in) {
  std::vector<Json> out;
  const Json& c = leg(in, "carveouts");
  if (!c.is_object()) return {out, 0};
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  if (const Json& by = at(c, "by_kind"); by.is_object())
    for (const auto& [k, v] : by.items()) pairs.emplace_back(k, as_int(v));
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [k, n] : pairs) out.push_back(Json{{"kind", k}, {"n", n}});
  // The total is the leg's own figure, not the sum of the rows, and a negative one becomes 0.
  return {std::move(out), non_negative(as_int(at(c, "total")))};
}

std::pair<std::vector<Json>, std::uint64_t> capture_rows(const BoardInputs& in) {
  std::vector<Json> out;
  const Json& c = leg(in, "captures");
  if (!c.is_object()) return {out, 0};
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  if (const Json& by = at(c, "by_project"); by.is_object())
    for (const auto& [k, v] : by.items()) pairs.emplace_back(k, as_int(v));
  // Largest count first, and by name among equals, so the order is the same on each run and the
  // eight kept below are the biggest.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  for (size_t i = 0; i < pairs.size() && i < 8; ++i)
    out.push_back(Json{{"project", pairs[i].first}, {"n", pairs[i].second}});
  // With 11 projects the queue shows eight rows and a ninth with elided_projects 3, so a shortened
  // list can be told from a full one.
  if (pairs.size() > 8) out.push_back(Json{{"elided_projects", pairs.size() - 8}});
  return {std::move(out), non_negative(as_int(at(c, "total")))};
}

std::vector<Json> verdict_rows_from(const Json& outstanding) {
  std::vector<Json> out;
  // The chained lookups pass a null along, so an outstanding value without verdicts or items gives
  // no rows.
  const Json& items = at(at(outstanding, "verdicts"), "items");
  if (items.is_array())
    for (const auto& item : items) out.push_back(pick(item, {"node", "verdict", "report", "claim"}));
  return out;
}

}  // namespace jiv::org_board::queues
