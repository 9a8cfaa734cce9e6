#pragma once
// The stream lane of jiv-agents-worker: one headless Claude child in stream-JSON
// mode, held for one agent and served on the agent's worker.sock until the
// child ends, a client asks the lane to stop, the agent falls idle or a signal
// arrives; each end leaves its journal event, registry change and state file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::stream_worker {

/// The lane's arguments.
struct StreamWorkerConfig {
  std::string short_id;
  std::filesystem::path home;  ///< the agents home; every path of the lane is derived from it
  std::filesystem::path cwd;   ///< the child's working directory
  std::vector<std::string> argv;
  std::optional<std::string> session_uuid, holder;  ///< given together or not at all
  std::chrono::seconds idle{900};
};

/// Why the lane could not start.
struct StreamWorkerError {
  enum class Kind { config, spawn, io, state } kind = Kind::io;
  std::string detail;

  /// "stream worker config: no provider argv given", "spawn failed: …", "io: …" or "state: …".
  std::string message() const;
};

/// Runs the lane to its end on this thread. Success is one of its orderly ends
/// (the child exited, a shutdown was asked or a signal came, the agent fell idle).
Result<void, StreamWorkerError> run(const StreamWorkerConfig& config);

}  // namespace jiv::stream_worker
