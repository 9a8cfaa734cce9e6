#pragma once
// First-come order among the waiters of one lock file. Each waiter drops a
// ticket file into "<lock>.q"; a waiter tries the lock only while its ticket is
// the oldest live one, so a steady stream of newcomers cannot starve it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result/result.h"

namespace jiv::lock_queue {

/// The ticket directory of a lock path: the lock path followed by ".q".
std::filesystem::path queue_dir(const std::filesystem::path& lock_path);

/// Creates the ticket directory and a new ticket in it; returns the ticket's path.
Result<std::filesystem::path, std::error_code> register_ticket(const std::filesystem::path& lock_path);

/// True when this ticket is the oldest live one; deletes tickets of processes that are gone.
bool am_head(const std::filesystem::path& ticket);

/// True when no live ticket waits in the lock's queue (or there is no queue);
/// deletes tickets of processes that are gone.
bool none_waiting(const std::filesystem::path& lock_path);

/// A lock's queue directory held open for the checks of one acquire: the
/// check before the lock is tried and the one after it is taken read the same
/// directory without opening it again.
class QueueView {
 public:
  /// Opens the queue of `lock_path`, making it ready the way
  /// create_private_directories does (created owner-only when missing,
  /// narrowed when wider); `ec` is set when it cannot be made.
  QueueView(const std::filesystem::path& lock_path, std::error_code& ec);
  QueueView(const QueueView&) = delete;
  QueueView& operator=(const QueueView&) = delete;
  ~QueueView();

  /// As none_waiting, read afresh at each call.
  bool none_waiting();

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  bool read_ = false;  // whether the directory was read through fd_ since it was opened
};

/// The pid named by the oldest ticket of the lock's queue, if any.
std::optional<std::uint64_t> head_pid(const std::filesystem::path& lock_path);

/// The pid field of a ticket file name ("<time>-<pid>-<seq>"), if it has one.
std::optional<std::uint64_t> ticket_pid(std::string_view name);

/// True when `name` has the ticket form: three decimal fields joined by "-".
bool is_ticket_name(std::string_view name);

/// The ticket file name for a time, pid and sequence number (exposed for tests).
std::string ticket_name(std::uint64_t unix_nanos, std::uint64_t pid, std::uint64_t seq);

}  // namespace jiv::lock_queue
