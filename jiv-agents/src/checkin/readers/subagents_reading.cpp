/*
 * Turns the outcome of finding the lead's own transcript into the check-in value: a failure passes
 * through, an unmeasured outcome keeps its reason, and a found transcript goes to the hold reader
 * with the current time and the configured threshold.
 */
#include "checkin/readers/subagents_reading.h"

#include "base/time_text/time_text.h"
#include "checkin/readers/subagent_hold.h"

namespace jiv::lead_answers {

lead_checkin::ValueOrError r_subagents_of(const lead_checkin::TranscriptOutcome& transcript) {
  return r_subagents_of(transcript, nullptr);
}

lead_checkin::ValueOrError r_subagents_of(const lead_checkin::TranscriptOutcome& transcript,
                                          const subagent_hold::Scan* scanned) {
  if (const auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (const auto* u = std::get_if<lead_checkin::TranscriptUnmeasured>(&transcript))
    return lead_checkin::unmeasured_value(u->reason);
  // The two alternatives handled above have returned, so this get does not throw.
  const auto& found = std::get<lead_checkin::OwnTranscript>(transcript);
  // The path is optional and is dereferenced below, so its absence has to end here too.
  if (found.harness != "claude" || !found.path)
    return lead_checkin::unmeasured_value(found.harness + " keeps no per-agent transcripts a hold reader can pair");
  // The text was read once for every reader of the lead's own transcript.
  auto held = subagent_hold::reading_scanned(*found.path, found.text, scanned, time_text::now(),
                                             subagent_hold::live_threshold());
  if (!held) return std::move(held).error();
  return std::move(*held);
}

lead_checkin::ValueOrError r_subagents() { return r_subagents_of(lead_checkin::own_transcript()); }

}  // namespace jiv::lead_answers
