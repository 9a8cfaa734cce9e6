#pragma once
// cursor-agent starts worker-server processes below its own that are detached from
// it and can outlive its pane. They are found through the agent's process tree
// while the agent still runs, each with its start time, and ended with SIGTERM
// only after that start time is checked again, so a pid that a new process
// reused is never signalled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::census {
struct ProcessRow;
}

namespace jiv::cursor_agent {

/// One captured worker server.
struct CapturedWorkerServer {
  std::uint64_t start_us = 0;  ///< microseconds since the epoch
  std::uint32_t pid = 0;
  friend bool operator==(const CapturedWorkerServer&, const CapturedWorkerServer&) = default;
};

/// Holds for a command that names "worker-server" and either "cursor-agent" or
/// "/.cursor/", ASCII letters compared without case.
bool is_cursor_worker_server_command(std::string_view command);

/// The worker servers among the descendants of `root` (never `root` itself), ascending.
std::vector<std::uint32_t> select_owned_worker_server_pids(const std::vector<census::ProcessRow>& rows,
                                                           std::uint32_t root);

/// The worker servers below the agent's process, while that process still runs
/// with its recorded start time; ascending by pid.
Result<std::vector<CapturedWorkerServer>, std::string> capture_detached_worker_servers(
    std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start_us);

/// Ends the captured servers with SIGTERM and waits up to 2 s in all for them to
/// go; the number of entries given, or why it stopped.
Result<std::size_t, std::string> reap_detached_worker_servers(const std::vector<CapturedWorkerServer>& servers);

}  // namespace jiv::cursor_agent
