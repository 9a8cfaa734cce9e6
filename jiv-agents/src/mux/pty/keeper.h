#pragma once
// Keeper panes: the pane's terminal and program live in a pane keeper process
// (jiv-agents-worker --pane), so they outlive the server; the server is the
// keeper's subscriber. This is the server's side: starting a keeper, the Identify
// handshake, adopting a keeper an earlier server left, the reader and writer of a
// keeper connection, and `PtyShell`, the one handle over both kinds of pane.
//
// A keeper socket drives an agent's shell, so only the user's own sockets in the
// user's own private panes directory are ever adopted, and a keeper that answers
// as another uid is refused.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "mux/pty/pty.h"

namespace jiv::mux_pty {

/// The protocol version this side speaks.
inline constexpr int64_t kKeeperProtocol = 2;

/// How many keeper resizes the end-to-end drop switch has counted in this
/// process; the first N of a server's life are dropped. Only a test that plays
/// a fresh server puts it back to zero.
namespace e2e_drop_resize_frame {
extern std::atomic<uint64_t> DROPPED;
}

/// "panes" in the mux directory.
fs::path keeper_dir();
/// "threads" in the mux directory.
fs::path thread_keeper_dir();

/// The worker program: JIV_AGENTS_WORKER_BIN, else jiv-agents-worker beside the
/// running program, else the name for PATH to find.
std::string worker_program();

/// One keeper connection.
class KeeperPty {
 public:
  ~KeeperPty();
  KeeperPty(const KeeperPty&) = delete;
  KeeperPty& operator=(const KeeperPty&) = delete;

  Result<void, PtyError> write_input(std::string bytes);
  Result<void, PtyError> resize(uint16_t rows, uint16_t cols);
  /// Asks the keeper to end its child and waits up to 2 s for the exit.
  void kill();
  bool is_child_alive() const;
  std::optional<int32_t> child_pid() const { return child_pid_; }
  const fs::path& socket() const { return socket_; }
  bool child_exited() const { return child_exited_->load(); }

 private:
  friend std::unique_ptr<KeeperPty> wire_keeper(int fd, std::optional<int32_t> child_pid, const fs::path& socket,
                                                uint64_t pane, std::string unparsed, PaneChannels channels);
  KeeperPty() = default;
  /// `wake_later`: the writer is woken as `offer_waking_later` says (input only).
  Result<void, PtyError> offer(std::string frame, bool wake_later = false);
  std::shared_ptr<BoundedQueue<std::string>> frames_;
  fs::path socket_;
  std::optional<int32_t> child_pid_;
  std::shared_ptr<std::atomic<bool>> child_exited_, gone_;
};

/// Starts the keeper connection's reader and writer threads on a connected stream.
std::unique_ptr<KeeperPty> wire_keeper(int fd, std::optional<int32_t> child_pid, const fs::path& socket, uint64_t pane,
                                       std::string unparsed, PaneChannels channels);

/// The outcome of the Identify handshake.
struct Identified {
  std::string replay;
  json_text::Json answer;
  int fd = -1;
  std::string unparsed;
};
struct Unreachable {};
struct HandshakeFailed {
  std::string message;
};
using Handshake = std::variant<Identified, Unreachable, HandshakeFailed>;

/// Connects and identifies within 3 s.
Handshake keeper_handshake(const fs::path& socket, bool adopting);

/// The same with the deadline and drain given (tests).
Handshake keeper_handshake(const fs::path& socket, bool adopting, std::chrono::milliseconds deadline,
                           std::chrono::milliseconds drain);

/// How a keeper process ended, for refusal texts (polls up to 500 ms).
std::string keeper_exit_note(pid_t pid);

class PtyShell;

/// The outcome of adopting a surviving keeper.
struct Adopted {
  std::unique_ptr<PtyShell> shell;
  std::string replay;
  json_text::Json answer;
};
struct AdoptBusy {};
using Adoption = std::variant<Adopted, HandshakeFailed, Unreachable, AdoptBusy>;

/// Adopts the keeper behind `socket`: up to 10 handshakes 150 ms apart while another client holds the seat.
Adoption adopt_keeper_socket(const fs::path& socket, uint64_t pane, PaneChannels channels);

/// The Identify answer of a keeper, or none.
std::optional<json_text::Json> keeper_identify(const fs::path& socket);

/// Why a keeper gave no Identify answer: nothing listening (with the system's
/// words), or connected but no answer within its 750 ms reads and writes.
struct IdentifyMiss {
  bool connected = false;
  std::string error;  ///< the connect error, when not connected
};
/// The Identify exchange of `keeper_identify`, telling the two misses apart.
Result<json_text::Json, IdentifyMiss> keeper_identify_answer(const fs::path& socket);

/// The session's keeper sockets (pane id, path), sorted; only the user's own sockets.
std::vector<std::pair<uint64_t, fs::path>> keeper_sockets(const std::string& session);

/// The pane handle the server keeps for every pane.
class PtyShell {
 public:
  explicit PtyShell(std::unique_ptr<LocalPty> p) : pane_(std::move(p)) {}
  explicit PtyShell(std::unique_ptr<KeeperPty> p) : pane_(std::move(p)) {}

  /// Starts a keeper for argv; the shell and the replay bytes.
  static Result<std::pair<std::unique_ptr<PtyShell>, std::string>, PtyError> spawn_cmd_keeper_with_permit(
      const std::string& keeper_program, const std::vector<std::string>& argv, uint16_t rows, uint16_t cols,
      const std::optional<fs::path>& cwd, const std::string& session, uint64_t pane, PaneChannels channels,
      AdmissionPermit permit);

  Result<void, PtyError> write_input(std::string bytes);
  Result<void, PtyError> resize(uint16_t rows, uint16_t cols, uint16_t px_width, uint16_t px_height);
  void kill();
  bool is_child_alive();
  /// Makes the program redraw: one column more, then back.
  void nudge_winch(uint16_t rows, uint16_t cols);

  LocalPty* local() { return std::holds_alternative<std::unique_ptr<LocalPty>>(pane_) ? std::get<0>(pane_).get() : nullptr; }
  KeeperPty* keeper() { return std::holds_alternative<std::unique_ptr<KeeperPty>>(pane_) ? std::get<1>(pane_).get() : nullptr; }

 private:
  std::variant<std::unique_ptr<LocalPty>, std::unique_ptr<KeeperPty>> pane_;
};

}  // namespace jiv::mux_pty
