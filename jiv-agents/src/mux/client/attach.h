#pragma once
// One attached session of the client, from a connected stream to its end: the
// set-up (screen model, handshake, the reader and input threads, the terminal,
// the digest, the first draw), then the event loop, then the way out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "os/fd/fd.h"

namespace jiv::mux_client {

/// Runs the session on `stream` to its end: the exit code, or the error text
/// (printed by the caller once the terminal is restored).
Result<int, std::string> attach_and_run(os_fd::Fd stream, const std::filesystem::path& socket,
                                        const std::string& agents_bin);

/// The start-up notice: the first of the key map's warnings and then the theme's,
/// with "(+N more)" counting the others; none without a warning.
std::optional<std::string> start_up_notice(std::vector<std::string> keymap_warnings,
                                           const std::optional<std::string>& theme_warning);

/// Whether the screen may move by itself (the status glyphs' spinner): only on a
/// terminal, with `CI` unset or empty and `REDUCED_MOTION` not "1", "on", "yes"
/// or "true" (white space around it aside).
bool motion_allowed(bool out_is_terminal);

/// The loop's outcome when the operator asked for a restart; it never becomes
/// the process's exit status.
inline constexpr int kRestartCode = 42;

/// After a restart request: runs `jiv agents restart --mux` in the restored
/// terminal and waits for it, then replaces this process by a client of the
/// same session; returns only with the reason that replacement failed.
Result<int, std::string> restart_and_reattach(const std::string& session);

/// True while a background task started by a session of this process still runs
/// on its own thread (it may outlive the session; its children are bounded).
bool background_task_running();

}  // namespace jiv::mux_client
