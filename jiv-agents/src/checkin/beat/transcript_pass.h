#pragma once
// The readers of the lead's own transcript that take it line by line, fed in
// one pass over it: each line is split once, each substring test and each row
// read several of them make of it is worked out once.

#include <optional>

#include "checkin/readers/repeated_asks.h"
#include "checkin/readers/subagent_hold.h"
#include "checkin/readers/wake_meter.h"
#include "checkin/records/own_transcript.h"
#include "harness/skill_drift/skill_drift.h"
#include "intel/meters/refusal_rate.h"

namespace jiv::lead_checkin {

/// What each line reader took of the transcript; a reader left out (its
/// harness gives it nothing to read, or no subagents folder) reads for itself,
/// should it be asked.
struct TranscriptPass {
  std::optional<wake_meter::Scan> wake_meter;
  std::optional<refusal_rate::Scan> refusal_rate;
  std::optional<subagent_hold::Scan> subagents;
  std::optional<repeated_asks::Scan> repeated_asks;
  std::optional<skill_drift::Scan> skill_drift;
};

/// The one pass over a found transcript; none over a transcript not found.
/// `since` is the wake meter's previous beat, in epoch seconds.
TranscriptPass pass_over(const TranscriptOutcome& transcript, std::optional<double> since);

}  // namespace jiv::lead_checkin
