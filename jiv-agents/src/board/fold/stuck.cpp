/*
 * Gathers what stands still in a set of team folds and measures epics and ideas against their
 * caps. stuck_report walks the folds in order, hands each new node id to classify, and collects
 * the reasons of folds that did not run; stuck_line then words such a report without looking at
 * the folds again. Separately, add_caps compiles a team's scope to node ids, widens them with
 * with_epic_load where ideas need their epics, and writes the loads into the fold, using the Caps
 * read beforehand by caps_beside. No state is kept between calls.
 */
#include "board/fold/stuck.h"

#include <map>
#include <set>
#include <unordered_map>

#include "backlog/gates/epic_cap.h"
#include "backlog/gates/idea_cap.h"
#include "board/fold/org_fold.h"

namespace jiv::org_fold {

using json_text::Json;

namespace {

constexpr int kAncestorLimit = 64;

const std::string* text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct Lists {
  Json unclaimed = Json::array();
  Json blocked = Json::array();
  Json unproven = Json::array();
  Json in_review = Json::array();
  Json blind = Json::array();
};

// Sorts one node by claim, then by status, and it may land in two lists: a blocked node with a
// corrupted claim is both blocked and unproven. Stale, absent or non-text claims count as free.
void classify(const Json& node, const std::string& id, Lists& out) {
  const std::string* claim = text_at(node, "claim_state");
  const bool held = claim != nullptr && (*claim == "live" || *claim == "suspect");
  const bool unproven = claim != nullptr && (*claim == "corrupted" || *claim == "unreadable");
  if (unproven) out.unproven.push_back(id);
  const bool free = !held && !unproven;
  auto age = node.find("age_hours");
  // Strictly more than an hour: 1.0 is not yet aged, 1.1 is, and a missing or null age never is.
  // This limit is separate from kStuckThresholdMinutes, which only supplies the number shown, so
  // the two must be changed together.
  const bool aged = age != node.end() && age->is_number() && age->get<double>() > 1.0;
  auto pr = node.find("pr_number");
  const bool has_pr = pr != node.end() && !pr->is_null();
  const std::string* status = text_at(node, "status");
  if (status == nullptr) return;
  if (*status == "ready" || *status == "in_progress") {
    if (free && aged) out.unclaimed.push_back(id);
  } else if (*status == "blocked") {
    // A blocked node is reported whatever its claim: the block, not the
    // worker, is what keeps it standing.
    auto by = node.find("blocked_by");
    Json item = Json::object();
    item["id"] = id;
    item["blocked_by"] = by != node.end() ? *by : Json(nullptr);
    out.blocked.push_back(std::move(item));
  } else if (*status == "in_review") {
    // A held claim does not excuse a review: the worker may be waiting on it.
    if (has_pr && !unproven && aged) out.in_review.push_back(id);
  }
}

}  // namespace

Json stuck_report(const std::vector<const Json*>& folds) {
  Lists lists;
  std::set<std::string> seen;
  for (const Json* fold : folds) {
    const std::string* status = text_at(*fold, "status");
    if (status != nullptr && *status == "ok") {
      auto nodes = fold->find("nodes");
      if (nodes == fold->end() || !nodes->is_array()) continue;
      for (const auto& node : *nodes) {
        const std::string* id = text_at(node, "id");
        // The id is used up here even if classify then lists it nowhere, so a later fold showing
        // the same node under another status cannot add it.
        if (id == nullptr || !seen.insert(*id).second) continue;
        classify(node, *id, lists);
      }
      continue;
    }
    const std::string* reason = text_at(*fold, "reason");
    Json why = reason != nullptr ? *reason : std::string("a team's scope fold did not run");
    bool listed = false;
    // A linear search instead of a set keeps the reasons in the order they were first met.
    for (const auto& have : lists.blind) listed = listed || have == why;
    if (!listed) lists.blind.push_back(std::move(why));
  }
  Json report = Json::object();
  report["unclaimed"] = std::move(lists.unclaimed);
  report["blocked"] = std::move(lists.blocked);
  report["unproven_claim"] = std::move(lists.unproven);
  report["in_review"] = std::move(lists.in_review);
  report["blind"] = std::move(lists.blind);
  report["threshold_minutes"] = kStuckThresholdMinutes;
  return report;
}

std::string stuck_line(const Json& report) {
  // A missing key, a value that is not an array and elements that are not text all count as
  // absent, so a partial report can be worded too.
  auto texts = [&](const char* key) {
    std::vector<std::string> out;
    if (auto it = report.find(key); it != report.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  const std::string minutes = std::to_string(kStuckThresholdMinutes);
  std::vector<std::string> parts;
  if (auto ids = texts("unclaimed"); !ids.empty())
    parts.push_back(std::to_string(ids.size()) + " ready over " + minutes + "m with no worker (" + named_ids(ids) +
                    ")");
  if (auto blocked = report.find("blocked"); blocked != report.end() && blocked->is_array() && !blocked->empty()) {
    // The set names a blocker shared by several nodes once and sorts the names, while the number
    // in front counts the blocked nodes.
    std::set<std::string> on;
    for (const auto& item : *blocked)
      if (auto by = item.find("blocked_by"); item.is_object() && by != item.end() && by->is_array())
        for (const auto& b : *by)
          if (b.is_string()) on.insert(b.get<std::string>());
    const std::string suffix =
        on.empty() ? " (on nothing named)" : " (on " + named_ids({on.begin(), on.end()}) + ")";
    parts.push_back(std::to_string(blocked->size()) + " blocked" + suffix);
  }
  if (auto ids = texts("unproven_claim"); !ids.empty())
    parts.push_back(std::to_string(ids.size()) + " with an unproven claim (" + named_ids(ids) + ")");
  if (auto ids = texts("in_review"); !ids.empty())
    parts.push_back(std::to_string(ids.size()) + " in review over " + minutes + "m (" + named_ids(ids) + ")");
  for (const auto& why : texts("blind")) parts.push_back("could not answer: " + why);
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : ", ") + p;
  return line;
}

Caps caps_beside(const std::filesystem::path& graph) {
  Caps caps;
  caps.epic = backlog::epic_cap::configured_cap(graph);
  auto [idea, source] = backlog::idea_cap::configured_cap(graph);
  caps.idea = idea;
  caps.idea_source = std::move(source);
  return caps;
}

std::vector<Json> with_epic_load(const std::vector<Json>& rows, const std::vector<std::string>& ids) {
  // The last row of an id is the one its climb follows.
  std::unordered_map<std::string, const Json*> by_id;
  for (const auto& r : rows)
    if (const std::string* id = text_at(r, "id")) by_id[*id] = &r;
  // `wide` grows during the climbs, while `start` keeps the original ids so that the loop does not
  // run over a set being changed.
  std::set<std::string> wide(ids.begin(), ids.end());
  const std::set<std::string> start(ids.begin(), ids.end());
  for (const auto& id : start) {
    std::string at = id;
    for (int added = 0; added < kAncestorLimit;) {
      auto row = by_id.find(at);
      if (row == by_id.end()) break;
      const std::string* parent = text_at(*row->second, "parent");
      if (parent == nullptr || parent->empty()) break;
      ++added;
      // An id already in `wide` ends the climb, since it either starts a climb of its own or was
      // reached by an earlier one. This also ends cycles: from c, with c -> b -> a -> c, the third
      // step meets c again.
      if (!wide.insert(*parent).second) break;
      at = *parent;
    }
  }
  std::vector<Json> kept;
  for (const auto& r : rows)
    if (const std::string* id = text_at(r, "id"); id != nullptr && wide.contains(*id)) kept.push_back(r);
  return kept;
}

void add_caps(Json& fold, const std::string& scope, std::int64_t level, const std::vector<Json>& rows,
              const Result<std::map<std::string, std::string>, std::string>& projects, const Caps& caps) {
  // Compiling comes before any write, so a scope that fails leaves the fold without half of its
  // cap fields.
  auto ids = compile_forced(scope, rows, projects, level);
  if (!ids) return;
  const std::set<std::string> candidates(ids->begin(), ids->end());
  Json epics = Json::array();
  // The load is computed over all rows but only for epics in the team's scope.
  for (const auto& load : backlog::epic_cap::epic_load(rows, candidates, caps.epic)) epics.push_back(load.to_json());
  fold["epics"] = std::move(epics);
  fold["epic_cap"] = caps.epic ? Json(*caps.epic) : Json(nullptr);
  Json idea_cap = Json::object();
  idea_cap["cap"] = caps.idea ? Json(*caps.idea) : Json(nullptr);
  idea_cap["source"] = caps.idea_source;
  fold["idea_cap"] = std::move(idea_cap);
  Json ideas = Json::array();
  // The ancestors are added because an idea's epic may lie outside the compiled set, and its row
  // must be there for the idea to be traced to it.
  for (const auto& load : backlog::idea_cap::idea_load(with_epic_load(rows, *ids), caps.idea))
    ideas.push_back(load.to_json());
  fold["ideas"] = std::move(ideas);
}

}  // namespace jiv::org_fold
