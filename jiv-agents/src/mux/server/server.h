#pragma once
// The mux server process. One process serves one session: it claims the name,
// binds the socket with its side files, takes the signals that would end it (and
// the hang-up it ignores) on a thread of its own, runs the Core loop on the async runtime, and leaves nothing behind.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace jiv::mux_server {

class Inbox;
struct PaneChildren;

/// Asks the Core to stop and waits up to `window` for it to say so; when it does
/// not, kills and reaps the server-owned pane children (keeper panes keep theirs).
/// True when the children had to be killed.
bool stop_or_reap(Inbox& inbox, const std::atomic<bool>& acked, PaneChildren& roster,
                  std::chrono::milliseconds window);

/// Serves the session of `socket` and ends the process with the exit status.
/// `agents_program` names the program whose `status` starts the agent daemon.
[[noreturn]] void run_server(const std::filesystem::path& socket, std::function<std::string()> agents_program = {});

/// The start-up, serving and clean-up; the process exit status.
int run(const std::filesystem::path& socket, std::function<std::string()> agents_program = {});

}  // namespace jiv::mux_server
