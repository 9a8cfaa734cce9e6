#pragma once
// The entry of jiv-agents-daemon: prepares the process, checks --home and the
// owner lease, and runs the daemon's main loop.

namespace jiv::daemon {

/// Runs the daemon program; returns its exit code (0, 1, 2 or 3).
int main(int argc, char** argv);

/// Links the lower areas the daemon runs to the ones that serve them (the
/// write gates of node rows among them); the first thing `main` does.
void wire_process();

}  // namespace jiv::daemon
