#pragma once
// The client's two log files beside the sockets: the warnings log every client
// start appends to, and the per-process diagnostic log the end-to-end runs read.
// A log write never fails its caller.

#include <filesystem>
#include <string_view>

namespace jiv::mux_client {

/// Appends `text` and a newline to `path` (created 0666 before the umask); errors are ignored.
void client_log_append(const std::filesystem::path& path, std::string_view text);

/// With JIV_E2E set, appends "[<ms> pid <pid>] <message>" to <mux dir>/client-<pid>.log.
void e2e_client_log(std::string_view message);

}  // namespace jiv::mux_client
