#pragma once
// Inside-leg reports that arrived before any registry row held their session
// (a Claude stream lane reports before it has written its row), parked in memory
// until the lane flushes them onto the row.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "registry/row/registry_entry.h"

namespace jiv::daemon {

/// The session-keyed buffer of parked inside-leg reports; every member locks inside.
class InsideLegBuffer {
 public:
  /// Sessions the buffer holds at most.
  static constexpr size_t kCapacity = 64;
  /// How long a parked report waits for its row. A session whose row never
  /// comes would otherwise hold its slot until the daemon exits, and 64 such
  /// sessions would refuse every later early report.
  static constexpr std::chrono::seconds kTimeToLive{600};

  /// What an insert did.
  enum class Insert { inserted, stale, full, unavailable };
  struct InsertResult {
    Insert kind = Insert::inserted;
    uint64_t parked_seq = 0;  ///< stale: the seq of the report already parked
  };

  /// Parks `report` for `session_id` unless a report with a seq at least as
  /// high is parked for it; a new session takes a slot freed by expired
  /// reports, else it is refused as full.
  InsertResult insert(const std::string& session_id, state::InsideLegReport report);

  /// Removes and returns the report parked for `session_id`; nothing when none
  /// is parked, it has expired, or the buffer is unusable.
  std::optional<state::InsideLegReport> take(const std::string& session_id);

  /// Sessions parked now (expired ones included until an insert or take drops them).
  size_t size() const;

  /// Makes the buffer unusable for good, as after a failure while its lock was
  /// held: inserts answer unavailable and takes find nothing.
  void mark_unusable();

 private:
  struct Parked {
    state::InsideLegReport report;
    std::chrono::system_clock::time_point parked_at;
  };
  void drop_expired_locked(std::chrono::system_clock::time_point now);

  mutable std::mutex mu_;
  bool unusable_ = false;
  std::map<std::string, Parked> parked_;
};

}  // namespace jiv::daemon
