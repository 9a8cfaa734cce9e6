/*
 * Turns the text of a stop reason into a structured outcome, and that outcome into a flat set of
 * booleans. Text goes through classify_legacy, which looks the name up and builds a RunOutcome;
 * projection then reads the outcome and sets the matching flags. Nothing here keeps state, so
 * calls may come in any order.
 */
#include "session/lifecycle/run_outcome.h"

namespace jiv::run_outcome {

// The enum value is the index, so kReasonNames must keep the declaration order of
// TerminationReason: DoneBatched is 3 and reads entry 3.
std::string_view name_of(TerminationReason r) { return kReasonNames[static_cast<size_t>(r)]; }

std::optional<TerminationReason> from_name(std::string_view text) {
  for (size_t i = 0; i < kReasonNames.size(); ++i)
    if (kReasonNames[i] == text) return static_cast<TerminationReason>(i);
  return std::nullopt;
}

// Holds only while DoneBatched stays last in the leading group: DoneBatched (3) passes,
// DoneAwaitingMerge (4) does not.
bool is_terminal(TerminationReason r) { return static_cast<int>(r) <= static_cast<int>(TerminationReason::DoneBatched); }

namespace {

RunOutcome finished(bool cleared, bool shipped, bool green, Delivery d, Review r) {
  RunOutcome o;
  o.kind = RunOutcome::Kind::finished;
  o.finished = Finished{cleared, shipped, green, true, d, r};
  return o;
}

RunOutcome stopped(StopCause c) {
  RunOutcome o;
  o.kind = RunOutcome::Kind::stopped;
  o.cause = c;
  return o;
}

}  // namespace

Result<std::optional<RunOutcome>, UnknownTerminationReason> classify_legacy(std::string_view text) {
  using R = TerminationReason;
  // "delegated" is not in kReasonNames, so it has to be matched before the lookup refuses it.
  if (text == "delegated") return std::optional<RunOutcome>(finished(false, false, false, Delivery::none, Review::settled));
  auto r = from_name(text);
  if (!r) return tl::make_unexpected(UnknownTerminationReason{std::string(text)});
  switch (*r) {
    case R::DonePRGreen: return std::optional(finished(true, true, true, Delivery::pull_request, Review::settled));
    case R::DoneAdvisory: return std::optional(finished(true, true, false, Delivery::advisory, Review::settled));
    case R::DoneDelivery: return std::optional(finished(false, true, false, Delivery::delivery, Review::settled));
    case R::DoneBatched: return std::optional(finished(false, false, false, Delivery::batched, Review::batched));
    case R::DoneAwaitingMerge:
      return std::optional(finished(false, false, false, Delivery::pull_request, Review::awaiting_merge));
    case R::DoneUnreviewed: return std::optional(finished(false, false, false, Delivery::pull_request, Review::unreviewed));
    case R::DoneAwaitingReview:
      return std::optional(finished(false, false, false, Delivery::pull_request, Review::awaiting_review));
    case R::DonePlanned: return std::optional(finished(false, false, false, Delivery::none, Review::settled));
    // A successful result around an empty optional: NoWork is a known reason without an outcome,
    // not an error.
    case R::NoWork: return std::optional<RunOutcome>();
    case R::Budget: return std::optional(stopped(StopCause::budget));
    case R::NoProgress: return std::optional(stopped(StopCause::no_progress));
    case R::HeldOnQuestion: return std::optional(stopped(StopCause::held_on_question));
    case R::Aborted: return std::optional(stopped(StopCause::aborted));
    case R::Interrupted: {
      RunOutcome o;
      o.kind = RunOutcome::Kind::cancelled;
      return std::optional(o);
    }
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return tl::make_unexpected(UnknownTerminationReason{std::string(text)});
}

OutcomeFlags projection(const std::optional<RunOutcome>& outcome) {
  OutcomeFlags f;
  if (!outcome) return f;
  f.has_outcome = true;
  // A cancelled run also counts as stopped early, so Interrupted sets both flags.
  f.stopped_early = outcome->kind != RunOutcome::Kind::finished;
  f.cancelled = outcome->kind == RunOutcome::Kind::cancelled;
  // Stopped and cancelled outcomes carry a default Finished, so their delivery and review flags
  // stay false.
  if (outcome->kind != RunOutcome::Kind::finished) return f;
  const Finished& x = outcome->finished;
  f.cleared = x.cleared;
  f.pull_request = x.delivery == Delivery::pull_request;
  f.green = x.green;
  f.delivered = x.delivery == Delivery::delivery;
  f.advisory = x.delivery == Delivery::advisory && x.cleared;
  f.awaiting = x.review == Review::awaiting_review || x.review == Review::awaiting_merge;
  f.unreviewed = x.review == Review::unreviewed;
  f.shipped = x.shipped;
  f.batched = x.delivery == Delivery::batched;
  f.completed = x.completed;
  return f;
}

}  // namespace jiv::run_outcome
