#pragma once
// What the client holds of the operator's questions beside its view: the two
// question slots (the live listing's and the index page's) with their merge,
// the open question page, the staged question action, and the needs overlay's
// fold. The loop alone changes it; background tasks reach it only through the
// senders, one message per task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mux/questions/doors.h"
#include "mux/questions/records.h"

namespace jiv::client {
class View;
}  // namespace jiv::client

namespace jiv::client::questions {

using needs_overlay::QuestionItem;
using needs_overlay::QuestionsFold;
using needs_overlay::QuestionsResult;
using Instant = std::chrono::steady_clock::time_point;

/// What the operator answers a question with.
struct Answer {
  enum class Kind { Option, Words, Done, Delegate } kind = Kind::Done;
  std::uint32_t option = 0;
  std::string words;
  /// The arguments the answer adds to the door.
  std::vector<std::string> args() const;
  bool operator==(const Answer&) const = default;
};

/// The open question page.
struct Detail {
  QuestionItem item;  ///< a copy taken when the page opened; never refreshed
  std::optional<std::string> notes, input, status;
  std::optional<std::uint32_t> choice;  ///< 0 is "none of these"
  std::size_t scroll = 0;
  bool delegate = false;
  bool archive_armed = false;
};

/// A question action's end, as the view turns it into a notice.
struct ActionResult {
  bool ok = false;
  std::string text;
  bool operator==(const ActionResult&) const = default;
};

/// The staged question action; at most one is staged or running.
struct ActionState {
  std::optional<std::pair<std::string, Answer>> pending_answer;
  std::optional<std::vector<std::string>> pending_archive;
  bool clear_request = false;
  bool in_flight = false;
};

/// The ends of the loop's three channels; each call posts one message to the loop.
struct Senders {
  std::function<void(QuestionsFold)> index;
  std::function<void(QuestionsResult)> needs;
  std::function<void(ActionResult)> action;
};

/// Starts a task that is never joined; the default runs it on a detached thread.
using Spawn = std::function<void(std::function<void()>)>;
void detached(std::function<void()> task);

struct Desk {
  std::optional<QuestionsFold> needs_slot, index_slot;
  bool needs_first = true;  ///< which slot leads the merge
  std::optional<std::string> needs_error;
  bool needs_fetch_inflight = false;
  std::optional<Instant> needs_started;

  std::optional<Detail> detail;
  ActionState action;
  /// Set by a successful action: the loop asks the needs overlay for a new fold.
  bool fold_wanted = false;

  // The needs overlay's fold: the three reads joined, numbered by request. Its
  // needs list is held by the view, whose queue and sideline read it.
  std::optional<std::vector<needs_overlay::MineItem>> mine_list;
  bool fold_failed = false, mine_failed = false;
  bool fold_inflight = false;
  std::uint64_t fold_request = 0;
  std::optional<Instant> fold_received;
  std::size_t needs_selected = 0;

  Spawn spawn = detached;

  /// The bell's generation at the last turn: a new one while the bell is open
  /// means it was opened, and its questions are read afresh.
  std::uint64_t bell_generation = 0;
};

/// Opening the needs overlay: a new request; the lists held less than 5 s are
/// kept (only their failure marks cleared), older ones dropped and a fold asked for.
void open_needs(View& v, Desk& d, Instant now);
/// Starts the three reads of a fold when one is asked for and none runs; the
/// outcome is posted with its request number.
void fold_kick(Desk& d, const std::function<void(std::uint64_t, needs_overlay::FoldOutcome)>& send,
               std::uint64_t now_secs);
/// A fold's outcome: dropped when not the latest request (asking again when the
/// open overlay holds no list); applied only while the overlay is open.
void apply_fold_outcome(View& v, Desk& d, std::uint64_t request, needs_overlay::FoldOutcome outcome,
                        bool overlay_open, Instant now);

/// An index page's fold replaces the index slot.
void apply_questions_index(Desk& d, QuestionsFold fold);
/// A listing's result: a fold replaces the needs slot and leads the merge; an
/// error keeps the slot, is held as the needs error and lets the index lead.
void apply_questions_fold(Desk& d, QuestionsResult result);
/// Both of the above as the client lands them: the bell's selection is then kept
/// within its rows, which the questions just taken in may have shortened.
void apply_questions_index(View& v, Desk& d, QuestionsFold fold);
void apply_questions_fold(View& v, Desk& d, QuestionsResult result);
/// The first slot's items, then the other's whose id is not among them; none with no slot.
std::optional<std::vector<QuestionItem>> questions_merged(const Desk& d);
/// Opens the page on a copy of the merged question `id`; no page when it is not there.
bool open_detail_on(Desk& d, const std::string& id);
/// An action's end: a failure is a notice and the page stays; a success is
/// "needs: " and its text, closes the page and asks for fresh listings at once.
void apply_question_action_result(View& v, Desk& d, const ActionResult& r);

}  // namespace jiv::client::questions
