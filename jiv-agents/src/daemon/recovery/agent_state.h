#pragma once
// The per-agent state file `state.json`: the agent's last known status and its
// terminal drive, read and replaced under the file's own lock
// (`state.json.lock`: readers shared, writers exclusive).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::agent_state {

/// A drive of the agent's terminal, each part optional.
struct Drive {
  std::optional<std::string> session_id;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> last_heartbeat_at_monotonic_ns;
  bool operator==(const Drive&) const = default;
};

/// The terminal state.
struct PtyState {
  bool active = false;
  std::optional<Drive> drive;  ///< present exactly when `drive_active` is true
  bool operator==(const PtyState&) const = default;
};

/// The file's record.
struct AgentState {
  std::uint32_t schema_version = 1;
  std::string short_id;
  state::AgentStatus status = state::AgentStatus::Live;
  bool ready = false;
  std::optional<std::string> last_message_at;
  std::optional<std::string> last_reply;
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_restart_at;
  std::optional<PtyState> pty;
  bool operator==(const AgentState&) const = default;
};

/// An operating-system failure around a state file.
struct StateFileError {
  std::string text;

  std::string message() const { return text; }
};

/// The lock beside a state file: its path with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& file);

/// The record from text; nothing when it is not a valid record (duplicate keys included).
std::optional<AgentState> parse_state(std::string_view text);

/// The record as the file holds it: two-space pretty JSON without a final newline.
std::string render_state(const AgentState& s);

/// Loads under the shared lock: the record, nothing (missing or invalid), or an OS failure.
Result<std::optional<AgentState>, StateFileError> load_state(const std::filesystem::path& file);

/// Replaces the file under the exclusive lock through ".<name>.tmp.<pid>" and a rename.
Result<void, StateFileError> write_state_atomic(const std::filesystem::path& file, const AgentState& s);

/// An exclusive lock on the file's lock, held while the value lives.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  ~HeldLock();

 private:
  int fd_;
};

/// Tries the exclusive lock without waiting: the held lock, nothing when another holds it, or a failure.
Result<std::optional<HeldLock>, StateFileError> try_lock_path_exclusive(const std::filesystem::path& file);

}  // namespace jiv::agent_state
