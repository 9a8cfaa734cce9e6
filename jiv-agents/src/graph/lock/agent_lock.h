#pragma once
// The per-agent lock (one flock'd file per agent name under the agents home,
// recording its holder) and process liveness as the lock files of the system judge it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::agent_lock {

/// Whether process `pid` is gone: out of range, no such process, a zombie, or a
/// different process now wearing the pid (its start time, in microseconds since
/// the epoch as `process_proof::process_start_time` reads it, differs from `start_us`).
/// A process we may not inspect is alive.
bool pid_is_gone(std::uint64_t pid, std::optional<std::int64_t> start_us);

/// True when signal 0 to `pid` fails for any reason but lack of permission
/// (and for pids that cannot name a process: 0 or above 2147483647).
bool signal_says_dead(std::uint64_t pid);

/// `locks/{name}.lock` under the agents home; the name is used unchanged.
std::filesystem::path lock_path(const paths::AgentsHome& home, const std::string& name);

/// " (held by pid {} since {})" from the lock file's holder record when it is usable
/// and its process is alive; else the empty text.
std::string holder_note(const paths::AgentsHome& home, const std::string& name);

/// The holder record written into a freshly taken lock (one compact JSON line).
std::string holder_record(long pid, const std::string& name, const std::string& acquired_at);

/// Serialises work on one agent across processes; held while the value lives.
/// Dropping it empties the lock file, releases the flock and closes the file.
class AgentLock {
 public:
  /// Takes the agent's lock, polling every 25 ms until `wait` has passed (a zero
  /// wait tries once); nothing when not granted or the lock file cannot be opened.
  static std::optional<AgentLock> acquire(const paths::AgentsHome& home, const std::string& name,
                                          std::chrono::milliseconds wait);
  AgentLock(AgentLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  AgentLock& operator=(AgentLock&& o) noexcept;
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;
  ~AgentLock();

 private:
  explicit AgentLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace jiv::agent_lock
