#pragma once
// The termination reasons a stop decision ends a run with, and their structured
// reading: what the run delivered, or why it stopped early.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::run_outcome {

/// Why a run ended. The declaration order is the order every listing uses; the
/// first four are the terminal group.
enum class TerminationReason {
  DonePRGreen,
  DoneAdvisory,
  DoneDelivery,
  DoneBatched,
  DoneAwaitingMerge,
  DoneUnreviewed,
  DoneAwaitingReview,
  DonePlanned,
  NoWork,
  Budget,
  NoProgress,
  HeldOnQuestion,
  Interrupted,
  Aborted,
};

inline constexpr std::array<std::string_view, 14> kReasonNames = {
    "DonePRGreen", "DoneAdvisory", "DoneDelivery", "DoneBatched", "DoneAwaitingMerge",
    "DoneUnreviewed", "DoneAwaitingReview", "DonePlanned", "NoWork", "Budget",
    "NoProgress", "HeldOnQuestion", "Interrupted", "Aborted"};

/// The variant's name, which is also its text form.
std::string_view name_of(TerminationReason r);
/// The variant whose name is exactly `text` (case-sensitive, untrimmed).
std::optional<TerminationReason> from_name(std::string_view text);
/// True for the terminal group.
bool is_terminal(TerminationReason r);

enum class Delivery { none, pull_request, advisory, batched, delivery };
enum class Review { unreviewed, awaiting_review, settled, awaiting_merge, batched };
enum class StopCause { budget, no_progress, held_on_question, aborted };

struct Finished {
  bool cleared = false, shipped = false, green = false, completed = false;
  Delivery delivery = Delivery::none;
  Review review = Review::settled;
  bool operator==(const Finished&) const = default;
};

/// A run's outcome: finished, stopped early with a cause, or cancelled.
struct RunOutcome {
  enum class Kind { finished, stopped, cancelled } kind = Kind::finished;
  Finished finished;                     ///< for finished
  StopCause cause = StopCause::budget;   ///< for stopped
  bool operator==(const RunOutcome&) const = default;
};

struct OutcomeFlags {
  bool cleared = false, pull_request = false, green = false, delivered = false, advisory = false,
       stopped_early = false, has_outcome = false, awaiting = false, unreviewed = false, shipped = false,
       batched = false, completed = false, cancelled = false;
  bool operator==(const OutcomeFlags&) const = default;
};

struct UnknownTerminationReason {
  std::string text;
  std::string message() const { return "unknown termination reason: " + text; }
};

/// The outcome of a reason text ("delegated" reads as DonePlanned; NoWork has none).
Result<std::optional<RunOutcome>, UnknownTerminationReason> classify_legacy(std::string_view text);

/// The flags of an optional outcome.
OutcomeFlags projection(const std::optional<RunOutcome>& outcome);

}  // namespace jiv::run_outcome
