/*
 * Compares the status of plans with that of graph nodes and sums up the children of a parent node.
 * A plan's status is first brought to one spelling, then moved only forward along the ranks, or to
 * "superseded". The roll-up and the waves both start from `direct_children`, which reads the
 * `parent` member of each node: the roll-up goes down through nested epics, while the waves order
 * one level by its `blocked_by` lists. Nothing here changes the nodes or the plans; callers get
 * results to write themselves.
 */
#include "plans/plan_doc/status.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::plan_doc::status {

// Blanks go first, then quotes, then case, then the old words: ` "Shipped" ` becomes `shipped` and
// so "in_review". An absent status gives the empty string, and an unknown word comes back in lower
// case.
std::string canonical_status(const std::optional<std::string>& status) {
  const std::string raw = status.value_or("");  // the trimmed view points into it
  std::string_view t = text::trim(raw, text::Blanks::Unicode);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (out == "shipped") return "in_review";
  if (out == "archived") return "superseded";
  if (out == "stub") return "idea";
  return out;
}

// Holds the three old words too, so a plan that still says "stub" counts as known. The transparent
// comparison allows a lookup by `string_view` without building a string.
const std::set<std::string, std::less<>>& known_statuses() {
  static const std::set<std::string, std::less<>> words = {"idea",       "design",  "ready",    "in_progress", "in_review",
                                                           "done",       "superseded", "shipped", "archived", "stub"};
  return words;
}

int projection_rank(std::string_view s) {
  if (s == "design") return 0;
  if (s == "ready") return 1;
  if (s == "in_progress") return 2;
  if (s == "in_review") return 3;
  if (s == "done") return 4;
  // "idea", an empty status and unknown words all rank below "design", so a ranked target can
  // replace them.
  return -1;
}

// The status to write into the plan, or nothing when it should stay. A plan at "ready" (1) with a
// node at "done" (4) gives "done"; a plan at "in_review" (3) with a node at "ready" (1) gives
// nothing.
std::optional<std::string> project_plan_status(const std::optional<std::string>& plan_status,
                                               std::string_view node_status) {
  // Work in motion (claimed, in progress, blocked, deferred) says nothing about the plan.
  static constexpr std::string_view kImplies[] = {"idea", "design", "ready", "in_review", "done", "superseded"};
  if (std::find(std::begin(kImplies), std::end(kImplies), node_status) == std::end(kImplies)) return std::nullopt;
  const std::string target(node_status);
  const std::string current = canonical_status(plan_status);
  if (current == target) return std::nullopt;
  // Decided before the ranks, where "superseded" has no place of its own: it replaces any other
  // status except "done".
  if (target == "superseded") return current == "done" ? std::nullopt : std::optional<std::string>(target);
  if (current == "done" || current == "superseded") return std::nullopt;
  // A target of "idea" ranks -1, and no status ranks lower, so it never replaces another one.
  if (projection_rank(current) < projection_rank(target)) return target;
  return std::nullopt;
}

}  // namespace jiv::plan_doc::status

namespace jiv::plan_doc::node_accessors {

// The pointers lead into `nodes`, in its order, and hold only while that vector is left unchanged.
std::vector<const json_text::Json*> direct_children(const std::vector<json_text::Json>& nodes,
                                                    std::string_view parent_id) {
  std::vector<const json_text::Json*> out;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    auto p = n.find("parent");
    if (p != n.end() && p->is_string() && p->get_ref<const std::string&>() == parent_id) out.push_back(&n);
  }
  return out;
}

}  // namespace jiv::plan_doc::node_accessors

namespace jiv::plan_doc::rollup {

namespace {

// Expects an object; the callers here pass only nodes from `direct_children`, which skips
// everything else.
std::optional<std::string> str_member(const json_text::Json& n, const char* key) {
  auto it = n.find(key);
  if (it == n.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Rollup compute_rollup(std::string_view parent_id, const std::vector<json_text::Json>& nodes) {
  std::set<std::string> seen;
  return compute_rollup_seen(parent_id, nodes, seen);
}

Rollup compute_rollup_seen(std::string_view parent_id, const std::vector<json_text::Json>& nodes,
                           std::set<std::string>& seen) {
  Rollup r;
  // `seen` is shared by the whole descent, so parent links that form a loop come to an end and no
  // parent is counted twice. A repeated id returns zero counts and an empty `progress`.
  if (!seen.insert(std::string(parent_id)).second) return r;
  for (const json_text::Json* child : node_accessors::direct_children(nodes, parent_id)) {
    if (str_member(*child, "type") == "epic") {
      // An epic is a container: its leaves count, not the epic itself.
      if (auto id = str_member(*child, "id")) {
        // Only the counts are added up; the text in `progress` is built anew from the sums. An
        // epic without a string id adds nothing.
        Rollup sub = compute_rollup_seen(*id, nodes, seen);
        r.total += sub.total;
        r.done += sub.done;
        r.in_flight += sub.in_flight;
        r.blocked += sub.blocked;
      }
      continue;
    }
    ++r.total;
    // Compared as written, not through `canonical_status`. Any other status, or none, counts in
    // the total alone.
    const std::string st = str_member(*child, "status").value_or("");
    if (st == "done")
      ++r.done;
    else if (st == "claimed" || st == "in_review" || st == "in_progress")
      ++r.in_flight;
    else if (st == "blocked")
      ++r.blocked;
  }
  // Two done out of five give "2/5", and a parent without children gives "0/0".
  r.progress = std::to_string(r.done) + "/" + std::to_string(r.total);
  return r;
}

// Follows blockers that have no wave yet and asks whether the walk returns to `id`. It starts from
// the blockers of `id`, not from `id` itself, so meeting `id` proves a cycle, also when a node
// blocks itself.
bool on_cycle(const std::string& id, const std::map<std::string, std::vector<std::string>>& blockers,
              const std::set<std::string>& unplaced) {
  auto unplaced_blockers = [&](const std::string& of) {
    std::vector<std::string> out;
    if (auto it = blockers.find(of); it != blockers.end())
      for (const auto& b : it->second)
        if (unplaced.count(b)) out.push_back(b);
    return out;
  };
  std::vector<std::string> stack = unplaced_blockers(id);
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    if (cur == id) return true;
    // Without this the walk would circle forever in a cycle that `id` depends on but is not part
    // of.
    if (!visited.insert(cur).second) continue;
    for (auto& b : unplaced_blockers(cur)) stack.push_back(std::move(b));
  }
  return false;
}

// Gives each child the wave after the highest wave among its blockers, or 0 without any: with b
// blocked by a, and c blocked by a and b, the waves are 0, 1 and 2.
Waves compute_waves(std::string_view parent_id, const std::vector<json_text::Json>& nodes) {
  const auto children = node_accessors::direct_children(nodes, parent_id);
  std::set<std::string> ids;
  for (const json_text::Json* c : children)
    if (auto id = str_member(*c, "id")) ids.insert(*id);
  std::map<std::string, std::vector<std::string>> blockers;
  for (const json_text::Json* c : children) {
    auto id = str_member(*c, "id");
    if (!id) continue;
    // Blockers that are not children of the same parent are dropped, since they would never get a
    // wave and would hold their node back.
    std::vector<std::string> list;
    auto bb = c->find("blocked_by");
    if (bb != c->end() && bb->is_array())
      for (const auto& b : *bb)
        if (b.is_string() && ids.count(b.get<std::string>())) list.push_back(b.get<std::string>());
    blockers[*id] = std::move(list);  // a later child with the same id wins
  }
  Waves w;
  std::set<std::string> unplaced = ids;
  while (!unplaced.empty()) {
    bool placed_any = false;
    // A copy, because the loop erases from `unplaced` as it goes.
    const std::vector<std::string> pass(unplaced.begin(), unplaced.end());
    for (const auto& id : pass) {
      const auto& bl = blockers[id];
      int64_t wave = 0;
      bool ready = true;
      for (const auto& b : bl) {
        auto it = w.wave.find(b);
        if (it == w.wave.end()) {
          ready = false;
          break;
        }
        wave = std::max(wave, it->second + 1);
      }
      if (!ready) continue;
      w.wave[id] = wave;
      unplaced.erase(id);
      placed_any = true;
    }
    if (placed_any) continue;
    // No node could be placed, so the rest wait on a cycle. Only its members are set to wave 0;
    // with a and b blocking each other and c blocked by b, c still gets wave 1 in the next pass.
    std::vector<std::string> cycle;
    // The whole list is gathered before anything is erased, because `on_cycle` follows only ids
    // still in `unplaced`.
    for (const auto& id : unplaced)
      if (on_cycle(id, blockers, unplaced)) cycle.push_back(id);
    // The outer loop ends only if each pass takes something out of `unplaced`, so this list must
    // not stay empty.
    if (cycle.empty()) cycle.assign(unplaced.begin(), unplaced.end());
    for (const auto& id : cycle) {
      w.wave[id] = 0;
      unplaced.erase(id);
    }
  }
  for (const auto& [id, wave] : w.wave) w.highest = std::max(w.highest, wave);
  return w;
}

}  // namespace jiv::plan_doc::rollup
