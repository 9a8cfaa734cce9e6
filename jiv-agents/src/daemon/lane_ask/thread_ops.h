#pragma once
// The stop and removal paths end a thread agent through operations the daemon
// installs at its start; these are the thread table's and this area's resume.

namespace jiv::lane_ask {

/// Installs the thread table's operations (hosted, re-attach, interrupt,
/// shutdown, drop) for the stop and removal paths; called once at start-up.
void install_codex_thread_ops();

}  // namespace jiv::lane_ask
