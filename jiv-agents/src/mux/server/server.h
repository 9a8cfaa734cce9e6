#pragma once
// The mux server process. One process serves one session: it claims the name,
// binds the socket with its side files, takes SIGTERM and SIGINT on a thread of
// its own, runs the Core loop on the async runtime, and leaves nothing behind.

#include <filesystem>

namespace jiv::mux_server {

/// Serves the session of `socket` and ends the process with the exit status.
[[noreturn]] void run_server(const std::filesystem::path& socket);

/// The start-up, serving and clean-up; the process exit status.
int run(const std::filesystem::path& socket);

}  // namespace jiv::mux_server
