/*
 * Copies the desk's questions into the bell's own form, and on each pass carries the bell's
 * opening and clear request to the desk.
 */
#include "mux/questions/bell_feed.h"

#include <utility>

#include "mux/questions/actions.h"

namespace jiv::client::questions {

bell::Questions bell_questions(const Desk& d) {
  bell::Questions q;
  if (auto merged = questions_merged(d)) {
    q.merged.emplace();
    q.merged->reserve(merged->size());
    for (auto& item : *merged)
      q.merged->push_back(bell::Question{std::move(item.id), std::move(item.title), std::move(item.state),
                                         std::move(item.created_at), item.settled, item.ready});
  }
  q.fold_failed = d.needs_error.has_value();
  q.error = d.needs_error;
  q.index_loaded = d.index_slot.has_value();
  // A first read with nothing held yet does not count as refreshing.
  q.refreshing = d.needs_fetch_inflight && q.merged.has_value();
  return q;
}

void bell_pass(Desk& d, bell::Bell& b) {
  // Compared before the generation is stored below, so one opening resets the time once.
  if (b.open && b.generation != d.bell_generation) d.needs_started.reset();
  d.bell_generation = b.generation;
  // The request is consumed even when the desk, busy with another action, declines it.
  if (std::exchange(b.clear_requested, false)) request_clear(d);
  b.clear_in_flight = d.action.in_flight;
}

}  // namespace jiv::client::questions
