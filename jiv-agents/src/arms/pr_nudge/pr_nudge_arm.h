#pragma once
// The PR nudge ladder's actions. The retirement sweep keeps sessions whose
// node still has an open pull request, and sessions that died on work still in
// progress; nobody drives them. After every sweep each kept row is pushed back
// to work one rung at a time: a mail (a resume when it did not land), then a
// resume with the nudge text, and after three nudges that drew no activity one
// fleet task for the operator and silence. What rung is next is the decision
// core's (`pr_watch/nudge`); this arm performs it, journals it and keeps each
// session's place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "pr_watch/nudge/nudge.h"

namespace jiv::events {
class EventEmitter;
}

namespace jiv::pr_nudge::arm {

/// Runs the ladder over the kept rows in order (open-PR rows, then dead open
/// work), then removes the state files of sessions no longer kept.
void run_ladder(const paths::AgentsHome& home, const events::EventEmitter& emitter, const std::vector<OpenPrRow>& rows,
                std::int64_t interval_s, const Runner& run = ladder_run);

/// Handles one row at Unix second `now`.
void apply(const paths::AgentsHome& home, const events::EventEmitter& emitter, const OpenPrRow& row,
           const LadderState& state, bool merge_hold, std::int64_t interval_s, std::int64_t now, const Runner& run);

/// Writes the session's state file in one plain write (a torn file reads as the
/// default state); a session id without a state path writes nothing.
void save_state(const paths::AgentsHome& home, std::string_view session_id, const LadderState& state);

/// The pause step: the state saved, and `pr_nudge_paused` at most hourly.
void record_pause(const paths::AgentsHome& home, const events::EventEmitter& emitter, const OpenPrRow& row,
                  LadderState state, const LadderState& old, std::int64_t now);

/// One failing check as a label in backticks, at most 158 characters inside them.
std::string failure_item(const json_text::Json& failure);

/// The first line of `text` that is not empty once escape sequences, white
/// space and backticks are gone.
std::string clean_label(std::string_view text);

/// The last non-empty line of `text`, trimmed, cut to 200 characters.
std::string stderr_reason(std::string_view text);

}  // namespace jiv::pr_nudge::arm
