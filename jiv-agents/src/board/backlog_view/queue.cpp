/*
 * Turns a snapshot text into the backlog lane's cards and its counts per column. A first pass over
 * the nodes collects started parents and an id index; a second uses both to filter nodes, place
 * them and build cards. The candidates are then ordered, counted, cut and given a head mark, in
 * that sequence.
 */
#include "board/backlog_view/queue.h"

#include <algorithm>
#include <unordered_set>

#include "base/text/text.h"
#include "board/backlog_view/columns.h"
#include "board/backlog_view/node_fields.h"
#include "mux/records/backlog_lane.h"

namespace jiv::backlog_view {

using fields::member;
using fields::status_of;
using fields::text_of;

std::optional<Queue> derive_queue(std::string_view snapshot, const std::optional<LiveClaims>& claims,
                                  const std::optional<std::set<std::string>>& projects) {
  auto doc = json_text::parse(snapshot);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* nodes = member(*doc, "entries");
  if (!nodes) nodes = member(*doc, "nodes");
  if (!nodes || !nodes->is_array()) return std::nullopt;

  // Filled in a pass of its own because a parent may stand before its children in the array.
  std::unordered_set<std::string> started;
  NodeIndex index;
  for (const auto& n : *nodes) {
    if (auto parent = text_of(member(n, "parent"))) {
      auto done = text_of(member(n, "completed_at"));
      if ((done && !done->empty()) || status_of(n) == "claimed") started.insert(*parent);
    }
    // The pointers lead into doc, which therefore has to stay unchanged until the second pass
    // ends. On a repeated id the later node replaces the earlier one here.
    if (auto id = text_of(member(n, "id"))) index[*id] = &n;
  }

  static const std::set<std::string> kSkipped{"done", "deferred", "in_review", "superseded"};
  static const std::set<std::string> kWorking{"next", "ready", "claimed", "blocked", "in-progress", "in_progress"};
  std::vector<backlog_lane::Candidate> candidates;
  for (const auto& n : *nodes) {
    const auto status = status_of(n);
    if (status && kSkipped.count(*status)) continue;
    std::string working;
    // An open dependency admits a node whatever its status, so a blocked "idea" gets a card while
    // a free one is left out. Statuses in kSkipped were already turned away above.
    if (has_open_dependency(n, index)) {
      working = "blocked";
    } else if (status && kWorking.count(*status)) {
      working = *status;
    } else {
      continue;
    }
    auto id = text_of(member(n, "id"));
    if (!id) continue;
    const std::string project(text::trim(text_of(member(n, "project")).value_or("")));
    // A node without a project, or with a blank one, passes any scope, even an empty set.
    if (projects && !project.empty() && !projects->count(project)) continue;
    std::optional<double> rank;
    if (const Json* r = member(n, "rank"); r && r->is_number()) rank = r->get<double>();
    // A blocked node with status "claimed" has working set to "blocked", so it counts as claimed
    // only through a live claim.
    const bool claimed = working == "claimed" || (claims && claims->count(*id));
    auto lane = kanban_column(n, claimed, started.count(*id) > 0);
    if (!lane) continue;

    proto::BacklogCard card;
    card.id = *id;
    card.slug = text_of(member(n, "slug")).value_or("");
    card.priority = text_of(member(n, "priority")).value_or("p2");
    card.state = working == "next" || working == "ready" ? proto::CardState::Ready
                 : working == "blocked"                  ? proto::CardState::Blocked
                                                         : proto::CardState::InFlight;
    // A claim overrides the state chosen above, so a blocked node in the overlay shows as in
    // flight.
    if (claimed) card.state = proto::CardState::InFlight;
    if (!project.empty()) card.project = project;
    card.lane = lane;
    card.plan_path = text_of(member(n, "plan_path"));
    card.link = text_of(member(n, "pr_url"));
    candidates.push_back({std::move(card), rank, text_of(member(n, "created_at")).value_or("")});
  }

  backlog_lane::order(candidates);
  std::map<std::string, std::size_t> counts;
  // Counted before the cut, which moves the candidates away: 41 eligible nodes count as 41 even if
  // 40 cards remain.
  for (const auto& c : candidates) ++counts[c.card.lane.value_or("unlaned")];
  Queue q;
  q.lane_counts.assign(counts.begin(), counts.end());
  // The map delivers names in alphabetical order, and the stable sort keeps that order among names
  // of equal rank.
  std::stable_sort(q.lane_counts.begin(), q.lane_counts.end(),
                   [](const auto& a, const auto& b) { return lane_rank(a.first) < lane_rank(b.first); });
  q.cards = backlog_lane::cut_queue(std::move(candidates));
  backlog_lane::mark_head(q.cards);
  return q;
}

}  // namespace jiv::backlog_view
