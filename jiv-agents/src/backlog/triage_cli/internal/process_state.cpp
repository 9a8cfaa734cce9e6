/*
 * Keeps one hook, empty at first, and hands it out by reference.
 */
#include "backlog/triage_cli/internal/process_state.h"

namespace jiv::backlog::triage_cli::detail {

std::function<void()>& apply_before_commit() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace jiv::backlog::triage_cli::detail
