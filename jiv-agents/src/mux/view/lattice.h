#pragma once
// An agent's state on the sideline and its glyph, with the spinner clock the
// working glyphs turn by.

#include <chrono>
#include <optional>

#include "mux/records/records.h"

namespace jiv::lattice {

enum class State { Working, Idle, NeedsAttention, DoneUnseen, Exited, Unmeasured, EmptyShell };

/// The state of an agent row: by its exit, else its badge, else its pane's activity.
State agent_state(const proto::AgentRow& row);

/// The instant the spinner turns from; empty while animation is off.
using Instant = std::chrono::steady_clock::time_point;
const std::optional<Instant>& spin_epoch();
/// Sets the spinner epoch once; later calls change nothing.
void set_spin_epoch(Instant at);

/// The spinner frame ◑ ◒ ◐ ◓ at `now`, turning every 250 ms; ● while the epoch is unset.
char32_t spinner(Instant now);

/// The glyph of a state (the spinner for working).
char32_t status_glyph(State s, Instant now);

}  // namespace jiv::lattice
