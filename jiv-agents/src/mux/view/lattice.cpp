/*
 * Turns an agent row into a state and a state into a glyph. Only the working glyph depends on
 * time: it is computed from the time since a shared epoch, so nothing has to be advanced between
 * frames.
 */
#include "mux/view/lattice.h"

#include <mutex>

namespace jiv::lattice {

namespace {
std::optional<Instant>& epoch_slot() {
  static std::optional<Instant> e;
  return e;
}
std::once_flag epoch_once;
}  // namespace

State agent_state(const proto::AgentRow& row) {
  // An exit outranks any badge, and `unmeasured` counts only for exited rows.
  if (row.exited) return row.unmeasured ? State::Unmeasured : State::Exited;
  if (row.badge) {
    switch (*row.badge) {
      case proto::AgentBadge::working: return State::Working;
      case proto::AgentBadge::blocked: return State::NeedsAttention;
      // Once seen, finished work shows as idle.
      case proto::AgentBadge::done: return row.seen ? State::Idle : State::DoneUnseen;
    }
  }
  return row.pane_activity == proto::PaneActivity::running ? State::Working : State::Idle;
}

const std::optional<Instant>& spin_epoch() { return epoch_slot(); }

void set_spin_epoch(Instant at) {
  std::call_once(epoch_once, [&] { epoch_slot() = at; });
}

char32_t spinner(Instant now) {
  const auto& e = spin_epoch();
  if (!e) return U'●';
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *e).count();
  // A negative remainder would index before the frame table.
  if (ms < 0) ms = 0;
  static constexpr char32_t kFrames[] = {U'◑', U'◒', U'◐', U'◓'};
  // At 600 ms the index is 2, giving ◐; at 1000 ms it is back to 0.
  return kFrames[(ms / 250) % 4];
}

char32_t status_glyph(State s, Instant now) {
  switch (s) {
    case State::Working: return spinner(now);
    case State::Idle: return U'○';
    case State::NeedsAttention: return U'▲';
    case State::DoneUnseen: return U'✓';
    case State::Exited: return U'✗';
    case State::Unmeasured: return U'?';
    case State::EmptyShell: return U'∅';
  }
  return U'?';
}

}  // namespace jiv::lattice
