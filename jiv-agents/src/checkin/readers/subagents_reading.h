#pragma once
// Whether the lead's own session still holds subagents it finished and never
// stopped, as the check-in's "subagents" reading.

#include "checkin/records/own_transcript.h"
#include "checkin/records/records.h"

namespace jiv::subagent_hold {
class Scan;
}

namespace jiv::lead_answers {

/// The subagent-hold value of an already found own transcript, unmeasured for
/// a harness that keeps no per-agent transcripts, or the transcript's failure.
lead_checkin::ValueOrError r_subagents_of(const lead_checkin::TranscriptOutcome& transcript);

/// The same with the transcript's lines already taken by `scanned` (none: read here).
lead_checkin::ValueOrError r_subagents_of(const lead_checkin::TranscriptOutcome& transcript,
                                          const subagent_hold::Scan* scanned);

/// The same for the calling session's own transcript.
lead_checkin::ValueOrError r_subagents();

}  // namespace jiv::lead_answers
