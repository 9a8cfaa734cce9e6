#pragma once
// One connection of the daemon to the Codex app-server for one thread: opened
// by `launch`, used once for the thread start or resume request, then handed
// whole to the thread's actor. The WebSocket client is the Codex driver's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "drivers/codex/codex_posture.h"
#include "drivers/codex/codex_thread.h"

namespace jiv::lanes {

using codex_thread::ThreadDriverError;

/// How long connect, handshake and initialize may take together.
inline constexpr std::chrono::seconds kLaunchLimit{10};

struct LaneThread {
  explicit LaneThread(codex_inject::AppServerConn c) : conn(std::move(c)) {}

  /// The socket, its reading side (`conn.has_reader`), the parked frames and
  /// turn completions, the thread id and the next request id.
  codex_thread::CodexThread conn;
  std::string rollout_path;
  std::string cwd;
  std::vector<std::string> writable_roots;
  codex_posture::CodexPosture posture;
  std::optional<std::string> effort;
  std::optional<std::string> resolved_sandbox_type;
  std::optional<std::string> current_turn_id;
  std::optional<codex_thread::Json> resolved_sandbox_policy;
  std::optional<uint32_t> daemon_pid;

  /// Makes sure the app-server daemon runs and opens a fresh initialized connection to it.
  static Result<LaneThread, std::string> launch(const std::filesystem::path& cwd);
  /// The same on a known control socket, the daemon pid given (the ensure already done).
  static Result<LaneThread, std::string> connect(const std::filesystem::path& socket, const std::filesystem::path& cwd,
                                                 std::optional<uint32_t> daemon_pid,
                                                 std::chrono::steady_clock::duration limit = kLaunchLimit);
  /// Sends `frame` and returns the reply whose "id" is `id`, as compact JSON;
  /// every other frame is parked. 60 seconds from the send.
  Result<std::string, ThreadDriverError> request(std::string_view frame, uint64_t id);
};

}  // namespace jiv::lanes
