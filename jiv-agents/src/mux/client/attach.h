#pragma once
// One attached session of the client, from a connected stream to its end: the
// set-up (screen model, handshake, the reader and input threads, the terminal,
// the digest, the first draw), then the event loop, then the way out.

#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "os/fd/fd.h"

namespace jiv::mux_client {

/// Runs the session on `stream` to its end: the exit code, or the error text
/// (printed by the caller once the terminal is restored).
Result<int, std::string> attach_and_run(os_fd::Fd stream, const std::filesystem::path& socket,
                                        const std::string& agents_bin);

/// True while a composer catalog load started by a session of this process still
/// runs on its own thread (it may outlive the session; its children are bounded).
bool catalog_load_running();

}  // namespace jiv::mux_client
