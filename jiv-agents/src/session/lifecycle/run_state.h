#pragma once
// The run log: an append-only journal of one transition per line that keeps the
// state machine of an autonomous run (open, working, sealing, closed, ...).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::run_state {

enum class RunState { open, working, delegating, sealing, closed, aborted };
enum class RunEvent {
  dispatch_classified,
  prepare_handoff,
  successor_proven,
  successor_unproven,
  terminal_decided,
  finalize_done,
  cancel,
  abort,
  release_claim,
};

std::string_view word_of(RunState s);      ///< "open"
std::string_view display_of(RunState s);   ///< "Open"
std::string_view word_of(RunEvent e);      ///< "dispatch_classified"
std::string_view display_of(RunEvent e);   ///< "DispatchClassified"
std::optional<RunState> state_from_word(std::string_view w);
std::optional<RunEvent> event_from_word(std::string_view w);

/// The state `event` leads to from `from`, or none when the machine refuses it.
std::optional<RunState> next_state(RunState from, RunEvent event);

struct RunStateError {
  enum class Kind { unreadable, malformed, broken_chain, invalid_transition } kind;
  std::string text;
  RunState state = RunState::open;  ///< for invalid_transition
  RunEvent event = RunEvent::dispatch_classified;
  std::string message() const { return text; }
};

/// Where the run `run_id` stands: replays the journal at `path`, taking no lock.
/// A missing file is an open run; an unterminated last line is not yet written.
Result<RunState, RunStateError> fold_run_state(const std::filesystem::path& path, std::string_view run_id);

/// Checks `event` against the replayed state of `run_id` and appends its record,
/// under the journal's lock (waited for up to about two seconds); returns the
/// state reached.
Result<RunState, RunStateError> append_transition(const std::filesystem::path& path, std::string_view run_id,
                                                  RunEvent event);

}  // namespace jiv::run_state
