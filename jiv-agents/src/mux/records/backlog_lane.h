#pragma once
// The backlog lane's queue: the order the board reader sorts qualifying nodes
// into, the cut to the lane's length, and the one head mark. The records
// themselves (BacklogCard, CardState, BacklogVerb) are in records.h.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/records/records.h"

namespace jiv::backlog_lane {

/// The most cards the lane carries.
inline constexpr std::size_t kQueueLength = 40;

/// A qualifying node as the board reader derived it: its card, and the two sort
/// keys the card does not carry itself.
struct Candidate {
  proto::BacklogCard card;
  std::optional<double> rank;  ///< the node's numeric rank, when it has one
  std::string created_at;      ///< empty when the node has none
};

/// "p0" to "p3" are 0 to 3, spelled exactly; every other text is 9.
int priority_class(std::string_view priority);

/// Whether `a` stands before `b` in the queue (project, rank, priority class,
/// creation time); equal candidates compare false both ways.
bool before(const Candidate& a, const Candidate& b);

/// Sorts the candidates into queue order, keeping snapshot order among equals.
void order(std::vector<Candidate>& candidates);

/// The first cards of ordered candidates, at most the lane's length.
std::vector<proto::BacklogCard> cut_queue(std::vector<Candidate> ordered);

/// Marks the first Ready card as the head and clears the mark everywhere else.
void mark_head(std::vector<proto::BacklogCard>& queue);

/// The queue of a snapshot's qualifying nodes, in snapshot order: ordered, cut and marked.
std::vector<proto::BacklogCard> queue_of(std::vector<Candidate> candidates);

/// The card of `node` in the queue, compared byte for byte; null when it has left.
const proto::BacklogCard* find_card(const std::vector<proto::BacklogCard>& queue, std::string_view node);

/// The notice a verb gets for a node no longer queued.
std::string gone_notice(std::string_view node);

}  // namespace jiv::backlog_lane
