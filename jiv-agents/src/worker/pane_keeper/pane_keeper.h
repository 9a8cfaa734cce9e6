#pragma once
// One pane's keeper: the process that owns the pane's pseudo-terminal and program
// and serves them on a Unix socket, so the program survives the mux server that
// started it. One client at a time holds the subscriber seat (it receives output
// and may type, resize and end the child); every other client is a watcher that
// can only ask who the keeper is.
//
// The socket is the only door to an agent's shell, so it lives in a directory only
// the user can enter, is bound owner-only, and every peer's uid is checked.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "protocol/wire/drift.h"

namespace jiv::pane_keeper {

/// The lane's arguments.
struct KeeperConfig {
  std::filesystem::path sock;
  std::string session;
  std::string pane_key;
  std::filesystem::path cwd;
  std::vector<std::string> argv;
  uint64_t ring_bytes = 1048576;
  uint16_t rows = 24, cols = 80;
};

/// The configuration from the worker's whole argument list, or a one-line refusal.
Result<KeeperConfig, std::string> parse_pane_args(const std::vector<std::string>& args);

/// How many of `following` to drop besides `dropped` so the kept bytes never
/// begin inside an escape sequence whose introducer was trimmed.
std::size_t split_escape_tail(std::string_view dropped, std::string_view following);

/// The scrollback: at most `limit` bytes, oldest first, never starting mid-sequence.
class Ring {
 public:
  explicit Ring(uint64_t limit);
  void push(std::string_view chunk);
  /// The bytes held, oldest first.
  std::string contents() const;
  /// The dropped count since the last take, and resets it.
  uint64_t take_dropped();
  std::size_t size() const { return bytes_.size() - start_; }
  uint64_t limit() const { return limit_; }

 private:
  std::string bytes_;  // held bytes are bytes_[start_, end)
  std::size_t start_ = 0;
  uint64_t limit_;
  uint64_t dropped_ = 0;
};

/// Ends a child: SIGTERM, then SIGKILL when it is still there 5 s later. Pid 0 does nothing.
void end_child(uint32_t pid);
/// The same with the grace and the probe step given (tests).
void end_child(uint32_t pid, std::chrono::milliseconds step, int steps);

/// The orphan watch period: JIV_KEEPER_ORPHAN_POLL_MS, else 30 s.
std::chrono::milliseconds orphan_poll();

/// The state every thread of a keeper shares.
class Keeper {
 public:
  Keeper(uint64_t ring_bytes, json_text::Json info, int master, int writer, uint32_t child_pid,
         std::optional<drift::ExeFingerprint> build);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  /// Writes one encoded frame whole to the seated subscriber; nothing without one.
  void send_raw(std::string_view frame);
  /// Takes the seat for `client` (with its own duplicate of `fd`) when it is empty.
  bool seat(uint64_t client, int fd);
  /// Empties the seat when `client` still holds it.
  void unseat(uint64_t client);
  bool seated() const;
  uint64_t next_client() { return ++clients_; }

  /// Pushes output into the ring (under the ring lock only).
  void record_output(std::string_view bytes);
  /// Types into the terminal.
  void type(std::string_view bytes);
  /// Resizes the terminal (0 taken as 1).
  void resize(uint16_t rows, uint16_t cols);

  /// The Identify answer for a client: the info, `subscriber`, `build` and `drift`.
  json_text::Json identify_answer(bool subscriber) const;
  /// The replay of an Identify: the fell-off notice when bytes were dropped, then the ring.
  std::vector<std::string> replay_frames();

  uint32_t child_pid() const { return child_pid_; }
  const json_text::Json& info() const { return info_; }

 private:
  std::optional<drift::ExeFingerprint> build_;
  mutable std::mutex ring_mu_;
  Ring ring_;
  mutable std::mutex seat_mu_;
  std::optional<std::pair<uint64_t, int>> seat_;
  std::atomic<uint64_t> clients_{0};
  json_text::Json info_;
  std::mutex master_mu_, writer_mu_;
  int master_, writer_;
  uint32_t child_pid_;
};

/// The longest frame body a client may send; a longer one is a decode failure.
inline constexpr uint32_t kMaxClientFrame = 16u * 1024u * 1024u;

/// Serves one connection until the client leaves or misbehaves; closes it, and
/// empties the seat on every end of the seated client.
void serve_client(const std::shared_ptr<Keeper>& keeper, int fd, uint64_t client, bool subscriber);

/// True when the peer of `fd` runs as this process's user; a peer of another uid
/// is refused with a line on stderr.
bool peer_allowed(int fd);

/// Runs the lane. Returns only with a set-up refusal; once the child has run it
/// exits the process with the child's code.
std::string run(const KeeperConfig& config);

}  // namespace jiv::pane_keeper
