#pragma once
// The census behind fleet admission: the processes of this system on the machine
// (programs named like this one or "jiv", and their descendants), plus the
// children they started that have left that tree, kept in the children ledger
// while they live. The ledger and the admission lock live in a state directory
// private to the user in the temporary directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "os/file_lock/file_lock.h"

namespace jiv::process_admission {

/// One process of a snapshot.
struct ProcessRow {
  std::string name;  ///< the kernel's command name (a program's file name, at most 15 bytes)
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
};

/// The processes of the machine, zombies left out; an error text when they cannot be listed.
Result<std::vector<ProcessRow>, std::string> snapshot_processes();

/// The names that mark a program of this system: this program's file name, and
/// "jiv" when that name is "jiv" or begins "jiv-".
Result<std::set<std::string>, std::string> process_root_names();

/// True when a command name (cut by the kernel) is one of the root names.
bool is_root_name(const std::string& name, const std::set<std::string>& roots);

/// The pids of the rows that belong to this system: a row counts when it, or an
/// ancestor, has a root name or is the process `self` (which never counts itself).
Result<std::set<std::uint32_t>, std::string> counted_pids(const std::vector<ProcessRow>& rows,
                                                          const std::set<std::string>& roots, std::uint32_t self);

/// What one ledger pass decided: the lines kept (each "pid:start") and how many of
/// them add to the count (alive, and not already counted through the tree).
struct LedgerPass {
  std::vector<std::string> kept;
  std::uint64_t extra = 0;
};

/// A child's start time in microseconds since the epoch; none when it is gone or a zombie.
using StartReader = std::function<std::optional<std::uint64_t>(std::uint32_t)>;

/// Walks the ledger text: malformed lines, repeated pids and lines whose process is
/// gone or whose start time differs are dropped.
LedgerPass pass_ledger(const std::string& text, const std::set<std::uint32_t>& counted,
                       const std::vector<ProcessRow>& rows, const std::set<std::string>& roots,
                       const StartReader& start_of);

/// A census: a count, unread (with the last attempt's error), or not measuring
/// (descriptors ran out on the ledger).
struct CensusCount {
  std::uint64_t count;
};
struct CensusUnread {
  std::string text;
};
struct CensusNotMeasuring {
  std::string text;
};
using Census = std::variant<CensusCount, CensusUnread, CensusNotMeasuring>;

/// Counts this system's processes, at most four attempts 25 ms apart, pruning the
/// ledger. The caller holds the admission lock.
Census process_census();

/// The admission state directory, "jiv-process-admission-{euid}-{suffix}" in the
/// temporary directory: created 0700 when missing, refused when it is not a
/// directory of this user's own that no one else may enter.
Result<std::filesystem::path, std::string> admission_state_dir();

/// The suffix of the state directory: "global", or "test-" and the namespace (every
/// character but ASCII letters and digits made "-") under end-to-end tests.
std::string state_dir_suffix(std::optional<std::string> e2e, std::optional<std::string> ns);

/// A live process's start time in microseconds since the epoch, as the ledger records it.
std::optional<std::uint64_t> marker_start_time(std::uint32_t pid);

/// The admission lock: held; or descriptors ran out opening it (admit without
/// measuring); or it could not be prepared, opened, secured or taken in 10 s.
struct LockOutcome {
  std::optional<file_lock::FileLock> lock;
  bool exhausted = false;
  std::string text;
};
LockOutcome acquire_lock();

/// Records a started child under the admission lock (waiting at most 10 s).
Result<void, std::string> record_child(std::uint32_t pid);

/// Appends the child's line while the caller holds the admission lock.
Result<void, std::string> record_child_locked(std::uint32_t pid);

/// Whether any process has `pid` as its parent; none when the snapshot failed.
std::optional<bool> pid_has_child(std::uint32_t pid);

inline constexpr const char* kLockName = "jiv-process-admission.lock";
inline constexpr const char* kLedgerName = "jiv-process-admission.children";

}  // namespace jiv::process_admission
