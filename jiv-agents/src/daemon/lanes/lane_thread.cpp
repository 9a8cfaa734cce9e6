/*
 * Opens a connection to the Codex app-server and runs a single request over it. `launch` ensures
 * the daemon and passes its pid and socket to `connect`, which wraps the connection in a
 * LaneThread with a default posture that the caller replaces. `request` then pumps frames until
 * its reply arrives.
 */
#include "daemon/lanes/lane_thread.h"

#include <exception>
#include <future>

#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_inject.h"

namespace jiv::lanes {

Result<LaneThread, std::string> LaneThread::connect(const std::filesystem::path& socket,
                                                    const std::filesystem::path& cwd,
                                                    std::optional<uint32_t> daemon_pid,
                                                    std::chrono::steady_clock::duration limit) {
  auto conn = codex_inject::connect_app_server(socket, limit);
  if (!conn)
    return Err("codex app-server daemon at " + socket.string() + " refused the connection: " + conn.error().text);
  LaneThread t(std::move(*conn));
  t.cwd = cwd.string();
  t.posture = codex_posture::CodexPosture{};
  t.daemon_pid = daemon_pid;
  return t;
}

Result<LaneThread, std::string> LaneThread::launch(const std::filesystem::path& cwd) {
  std::optional<uint32_t> pid;
  try {
    // Returned errors and thrown exceptions both end as an error text, so callers of `launch` have
    // one failure path.
    auto ensured = codex_daemon::ensure_codex_daemon();
    if (!ensured) return Err("codex app-server daemon unavailable: " + ensured.error().message());
    pid = ensured->state.pid;
  } catch (const std::exception& e) {
    return Err(std::string("daemon-ensure task failed: ") + e.what());
  }
  return connect(codex_inject::codex_app_server_socket_path(), cwd, pid);
}

Result<std::string, ThreadDriverError> LaneThread::request(std::string_view frame, uint64_t id) {
  JIV_TRY(codex_thread::write_frame(conn, frame));
  if (!conn.has_reader)
    return Err(ThreadDriverError::protocol("actor owns the read pump; legacy reads are unavailable"));
  // The write is already done: what is left is the read half of the exchange.
  const auto deadline = std::chrono::steady_clock::now() + codex_thread::kRequestLimit;
  for (;;) {
    // Recomputed on each pass, so a stream of unrelated frames cannot stretch the overall limit.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Err(ThreadDriverError::timeout());
    JIV_ASSIGN_OR_RETURN(auto value, codex_thread::read_value(conn, left));
    if (value.is_object()) {
      auto it = value.find("id");
      // The sign is checked before the unsigned read, or a negative id would wrap. String ids do
      // not match.
      if (it != value.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0) &&
          it->get<uint64_t>() == id)
        return value.dump();
    }
    // Frames read while waiting are kept for later, not lost.
    codex_thread::park_frame(conn.parked, conn.turn_results, std::move(value));
  }
}

}  // namespace jiv::lanes
