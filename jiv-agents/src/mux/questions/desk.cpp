/*
 * Carries the client's question state through its changes: opening the overlay asks for a fold,
 * fold_kick starts it on a background task, and apply_fold_outcome lands what comes back. Request
 * numbers tie an outcome to the opening that wanted it, so a late one cannot overwrite newer
 * lists. Listings and index pages land in two separate slots, which are joined only when read. The
 * View overloads also pull the bell's selection back into range.
 */
#include "mux/questions/desk.h"

#include <set>
#include <thread>

#include "mux/bell/panel.h"
#include "mux/questions/bell_feed.h"
#include "mux/view/view.h"

namespace jiv::client::questions {

// Only the field that kind selects is sent: Option with option 2 gives "--option", "2", and words
// stay one argument however many spaces they hold.
std::vector<std::string> Answer::args() const {
  switch (kind) {
    case Kind::Option: return {"--option", std::to_string(option)};
    case Kind::Words: return {"--words", words};
    case Kind::Done: return {"--done"};
    case Kind::Delegate: return {"--delegate"};
  }
  return {};
}

// Nothing can wait for the thread afterwards, so a task must own whatever it uses; the callers
// here capture by value.
void detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void open_needs(View& v, Desk& d, Instant now) {
  // Counted up even when the lists are kept, which makes any outcome still on its way stale.
  ++d.fold_request;
  // Lists 4 s old are kept; at exactly 5 s they are fetched again.
  if (d.fold_received && now - *d.fold_received < std::chrono::seconds(5)) {
    d.fold_failed = d.mine_failed = false;
    return;
  }
  v.set_needs_fold(std::nullopt);
  d.mine_list.reset();
  d.fold_wanted = true;
}

void fold_kick(Desk& d, const std::function<void(std::uint64_t, needs_overlay::FoldOutcome)>& send,
               std::uint64_t now_secs) {
  // A wish made during a run stays set, so a later call starts it once apply_fold_outcome has
  // cleared the in-flight mark.
  if (!d.fold_wanted || d.fold_inflight) return;
  d.fold_wanted = false;
  d.fold_inflight = true;
  d.spawn([send, request = d.fold_request, since = needs_overlay::since_text(now_secs)] {
    send(request, needs_overlay::fold_both(needs_overlay::Programs::found(), since));
  });
}

void apply_fold_outcome(View& v, Desk& d, std::uint64_t request, needs_overlay::FoldOutcome outcome,
                        bool overlay_open, Instant now) {
  // Cleared for stale outcomes too, or fold_kick would never start another run.
  d.fold_inflight = false;
  if (request != d.fold_request) {
    if (overlay_open && !v.needs_fold()) d.fold_wanted = true;
    return;
  }
  if (!overlay_open) return;
  d.fold_failed = !outcome.fold;
  // A failed read becomes an empty list rather than none; fold_failed tells it from a fold that
  // really is empty.
  v.set_needs_fold(outcome.fold ? std::move(*outcome.fold) : std::vector<needs_overlay::FoldItem>{});
  d.fold_received = now;
  d.mine_failed = !outcome.mine;
  // A failed read holds no list, so MINE says it is unavailable rather than empty.
  if (outcome.mine)
    d.mine_list = std::move(*outcome.mine);
  else
    d.mine_list.reset();
  // The fold's own listing fills the needs slot; the kick's in-flight mark is the kick's own.
  const bool fetching = d.needs_fetch_inflight;
  apply_questions_fold(v, d, std::move(outcome.questions));
  // Without this, maybe_kick could start a second listing while its own still runs.
  d.needs_fetch_inflight = fetching;
}

void apply_questions_index(Desk& d, QuestionsFold fold) { d.index_slot = std::move(fold); }

void apply_questions_fold(Desk& d, QuestionsResult result) {
  d.needs_fetch_inflight = false;
  if (auto* fold = std::get_if<QuestionsFold>(&result)) {
    d.needs_slot = std::move(*fold);
    d.needs_error.reset();
    d.needs_first = true;
  } else {
    d.needs_error = std::move(std::get<std::string>(result));
    // The older needs_slot stays and follows the index's items in the merge.
    d.needs_first = false;
  }
}

void apply_questions_index(View& v, Desk& d, QuestionsFold fold) {
  apply_questions_index(d, std::move(fold));
  // Clamping comes after the new fold is stored, since it measures against the merged rows.
  bell::clamp(v, bell_questions(d));
}

void apply_questions_fold(View& v, Desk& d, QuestionsResult result) {
  apply_questions_fold(d, std::move(result));
  bell::clamp(v, bell_questions(d));
}

std::optional<std::vector<QuestionItem>> questions_merged(const Desk& d) {
  const auto* first = d.needs_first ? &d.needs_slot : &d.index_slot;
  const auto* second = d.needs_first ? &d.index_slot : &d.needs_slot;
  if (!*first && !*second) return std::nullopt;
  std::vector<QuestionItem> out;
  // Holds the first slot's ids only: a, b merged with b, c gives a, b, c, with b taken from the
  // first.
  std::set<std::string> ids;
  if (*first)
    for (const auto& q : (*first)->items) {
      out.push_back(q);
      ids.insert(q.id);
    }
  if (*second)
    for (const auto& q : (*second)->items)
      if (!ids.count(q.id)) out.push_back(q);
  return out;
}

bool open_detail_on(Desk& d, const std::string& id) {
  // Closed before the search, so an unknown id leaves no page open.
  d.detail.reset();
  const auto merged = questions_merged(d);
  if (!merged) return false;
  for (const auto& q : *merged)
    if (q.id == id) {
      d.detail = Detail{};
      d.detail->item = q;
      return true;
    }
  return false;
}

void apply_question_action_result(View& v, Desk& d, const ActionResult& r) {
  d.action.in_flight = false;
  if (!r.ok) {
    v.set_notice(r.text);
    return;
  }
  v.set_notice("needs: " + r.text);
  d.detail.reset();
  d.fold_wanted = true;
  // Forgetting the last start lifts the spacing in maybe_kick, so the next listing need not wait.
  d.needs_started.reset();
}

}  // namespace jiv::client::questions
