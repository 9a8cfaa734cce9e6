#pragma once
// The signals that stop the daemon, and their mask. They are blocked from the
// start of the process and unblocked only once the main loop's handler for them
// is installed, so one that arrives in between waits for the handler instead of
// killing the daemon with its socket left behind.

#include <signal.h>

#include <array>

namespace jiv::daemon {

/// SIGTERM, the signals a terminal or a session leader sends, and every other
/// signal whose default action would end the daemon without a word (the user
/// signals and the alarm): each stops the daemon the way SIGTERM does, with its
/// exit journaled and its socket removed (a Ctrl-C aimed at the command that
/// launched it reaches it too, since it stays in that command's process group).
inline constexpr std::array<int, 7> kStopSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

/// Blocks the stop signals in the calling thread; threads it starts later inherit the mask.
void block_stop_signals();

/// Unblocks the stop signals in the calling thread, whatever mask it inherited;
/// one already pending is delivered now.
void unblock_stop_signals();

}  // namespace jiv::daemon
