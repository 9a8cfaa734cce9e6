#pragma once
// Conversation holds: while the operator talks to a session its mail waits. A
// prompt the operator was seen submitting arms an hour's wall clock and the
// "bus-only" policy; the end of each answer cuts the clock to two minutes; a
// release timer started with the hold lets the front end deliver what waited.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::mail_hold {

/// What arming a conversation hold did.
struct ArmOutcome {
  enum class Kind { Armed = 0, ManualHoldStands = 1, NoRow = 2, PolicyNotWritten = 3, ClockNotWritten = 4 } kind;
  std::optional<std::string> key;  ///< every kind but NoRow
};

/// Arms (or re-arms) the conversation hold of a row, leaving a manual or
/// hand-stamped hold alone.
ArmOutcome arm_row(std::string_view harness_session_id, const std::optional<std::string>& policy,
                   std::string_view token);

/// `arm_row` for the row the token names.
ArmOutcome arm_conversation(std::string_view token);

/// At a prompt: arms the hold when the operator typed the prompt and the
/// journal witnessed its submit.
void conversation_prompt(std::string_view token, std::string_view prompt);

/// At the end of a turn: a live conversation clock is cut to at most two minutes from now.
void conversation_turn_end(std::string_view token);

/// Starts the front end's hold release for the key, detached and not waited for.
void spawn_release_timer(std::string_view key);

}  // namespace jiv::mail_hold
