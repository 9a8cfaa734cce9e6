/*
 * Turns a snapshot's candidates into the short, marked queue of a lane. queue_of runs the steps in
 * a fixed order: a stable sort by before, a cut to the lane's length, then the head mark. It keeps
 * no state between calls, and find_card and gone_notice serve lookups in a finished queue.
 */
#include "mux/records/backlog_lane.h"

#include <algorithm>

namespace jiv::backlog_lane {

int priority_class(std::string_view priority) {
  // Exact spellings only: "P0" is not a class the board knows, so it sorts last.
  if (priority.size() == 2 && priority[0] == 'p' && priority[1] >= '0' && priority[1] <= '3') return priority[1] - '0';
  return 9;
}

// The first key that differs decides, so a ranked p3 stands before an unranked p0 of the same
// project.
bool before(const Candidate& a, const Candidate& b) {
  const bool ap = a.card.project.has_value(), bp = b.card.project.has_value();
  if (ap != bp) return ap;
  const std::string_view pa = ap ? std::string_view(*a.card.project) : std::string_view();
  const std::string_view pb = bp ? std::string_view(*b.card.project) : std::string_view();
  if (pa != pb) return pa < pb;
  const bool ar = a.rank.has_value(), br = b.rank.has_value();
  if (ar != br) return ar;
  if (ar && *a.rank != *b.rank) return *a.rank < *b.rank;
  const int ca = priority_class(a.card.priority), cb = priority_class(b.card.priority);
  if (ca != cb) return ca < cb;
  // Compared as text, so an empty time sorts first.
  return a.created_at < b.created_at;
}

void order(std::vector<Candidate>& candidates) { std::stable_sort(candidates.begin(), candidates.end(), before); }

std::vector<proto::BacklogCard> cut_queue(std::vector<Candidate> ordered) {
  if (ordered.size() > kQueueLength) ordered.resize(kQueueLength);
  std::vector<proto::BacklogCard> out;
  out.reserve(ordered.size());
  for (auto& c : ordered) out.push_back(std::move(c.card));
  return out;
}

void mark_head(std::vector<proto::BacklogCard>& queue) {
  bool marked = false;
  for (auto& c : queue) {
    // Assigned for each card, so a stale mark is overwritten too.
    c.head = !marked && c.state == proto::CardState::Ready;
    marked = marked || c.head;
  }
}

std::vector<proto::BacklogCard> queue_of(std::vector<Candidate> candidates) {
  order(candidates);
  auto queue = cut_queue(std::move(candidates));
  mark_head(queue);
  return queue;
}

// The pointer aims into `queue` and is good only while that vector lives unchanged.
const proto::BacklogCard* find_card(const std::vector<proto::BacklogCard>& queue, std::string_view node) {
  auto it = std::find_if(queue.begin(), queue.end(), [&](const proto::BacklogCard& c) { return c.id == node; });
  return it == queue.end() ? nullptr : &*it;
}

std::string gone_notice(std::string_view node) { return std::string(node) + ": no longer in the backlog"; }

}  // namespace jiv::backlog_lane
