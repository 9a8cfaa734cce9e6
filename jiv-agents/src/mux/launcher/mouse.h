#pragma once
// The mouse while the composer is open: rows of the open picker hovered and
// clicked, and on the sheet the chips (each opens its picker, the worktree box
// flips), a pill's "×", the prompt, the cancel button and the close hint.

#include "mux/launcher/keys.h"
#include "mux/wire/records.h"

namespace jiv::client::agent_launcher {

/// Handles one event; whether it was consumed (every event is, but one outside
/// an open picker that is no left press).
bool launcher_mouse(LauncherApp& app, const proto::MouseEvent& e, const KeysIo& io);

}  // namespace jiv::client::agent_launcher
