#pragma once
// A child started as the leader of its own process group, so that a caller's
// time-out can kill it with every grandchild it left in the group. The caller
// polls for exit against its own deadline and kills the group when it passes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::bounded_spawn {

/// Why a child could not be started.
struct StartError {
  int os_error = 0;  ///< errno of the last attempt
  std::string text;
  std::string message() const { return text; }
};

/// A started child: its pid (also its process group), its two output pipes, and
/// whether it has been reaped. Moving only; the destructor closes what it holds but
/// never waits, so a caller that drops a running child must kill it first.
class Child {
 public:
  Child(pid_t pid, int pidfd, int out_fd, int err_fd);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  /// The child's process id and group id.
  pid_t pid() const { return pid_; }
  /// Reads what the pipes hold now, then reaps the child if it has exited: its wait status, or none.
  std::optional<int> try_wait();
  /// Waits up to `ms` for output on either pipe or for the child's exit, reading
  /// nothing; a poller sleeps here instead of on a fixed tick.
  void wait_event(int ms) const;
  /// Reads both pipes to their end and reaps the child; its wait status.
  int wait();
  /// True once the child has been waited for.
  bool reaped() const { return reaped_; }
  /// Standard output and standard error read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  /// Hands over the standard output read so far and forgets it, so a child that
  /// streams for hours never grows the caller's memory.
  std::string take_out() { return std::exchange(out_, std::string()); }
  /// Stops reading either pipe once it holds more than `cap` bytes, so a child
  /// that writes without end cannot grow the caller's memory; the caller then
  /// sees `over_cap()` and kills the group.
  void set_output_cap(std::size_t cap) { cap_ = cap; }
  bool over_cap() const { return over_cap_; }

 private:
  friend void kill_process_group(Child& child);
  void drain(bool block);
  pid_t pid_;
  int pidfd_, out_fd_, err_fd_;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_, err_;
  std::size_t cap_ = static_cast<std::size_t>(-1);
  bool over_cap_ = false;
};

/// Starts `program` (looked up on PATH when it has no "/") in `cwd`, stdin from the null
/// device; a not-found error at once, any other after three attempts with `pause` between.
Result<Child, StartError> spawn_bounded(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd, const std::function<void()>& pause = {});

/// Starts `program` (looked up on PATH when it has no "/") once, in its own group,
/// for a caller that reads its output as a stream: standard input and standard
/// error the null device, standard output a pipe (`err()` stays empty).
Result<Child, StartError> spawn_reader(const std::string& program, const std::vector<std::string>& args);

/// A child fed through a pipe on its standard input: the write end is the
/// caller's, to write the request to and close.
struct FedChild {
  Child child;
  int stdin_fd = -1;
};

/// Starts `program` (looked up on PATH when it has no "/") once, in its own group,
/// with standard input a pipe, standard output the null device and standard
/// error this process's own; nothing is captured.
Result<FedChild, StartError> spawn_fed(const std::string& program, const std::vector<std::string>& args);

/// Kills the child's whole group and reaps the child. A child already reaped is left
/// alone: its pid, and so its group id, may belong to another process by then.
void kill_process_group(Child& child);

/// Why `wait_until` returned.
enum class WaitEnd {
  exited,    ///< the child was reaped; try_wait() gives its status
  over_cap,  ///< its output passed the cap set with set_output_cap
  deadline,  ///< the deadline came first
};

/// Waits for the child to exit, sleeping on its events in naps that grow from 1 ms
/// to 50 ms (never past `deadline`). On over_cap or deadline the child still runs:
/// the caller kills its group.
WaitEnd wait_until(Child& child, std::chrono::steady_clock::time_point deadline);

/// A descriptor that becomes readable when `pid` exits, so a wait ends with the
/// child instead of at the next tick; -1 when the kernel offers none.
int open_pidfd(pid_t pid);

}  // namespace jiv::bounded_spawn
