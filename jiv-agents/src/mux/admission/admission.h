#pragma once
// Process admission: whether one more agent process or one more pane may start.
// Fleet admission (an agent running `jiv agents spawn`) honours the machine
// runaway brake, then counts this system's processes under the admission lock
// and refuses at the ceiling; tab admission refuses one more pane in a full pane
// group. Refusal texts keep the words readers sort them by ("process admission
// refused", "runaway", "count=unknown").

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result/result.h"
#include "os/file_lock/file_lock.h"

namespace jiv::process_admission {

enum class Scope { fleet, tab };
enum class Reason { over_limit, measurement_unavailable, lock_unavailable, machine_runaway };

std::string_view scope_text(Scope s);
std::string_view reason_text(Reason r);

/// A refusal's figures; `count` is absent when nothing was counted.
struct Decision {
  bool admitted = false;
  std::optional<std::uint64_t> count;
  unsigned ceiling = 0;
  Scope scope = Scope::fleet;
  Reason reason = Reason::over_limit;

  /// "process admission refused: count={n|unknown} ceiling={c} scope={s} reason={r}"; none when admitted.
  std::optional<std::string> refusal() const;
};

/// Why admission refused: the decision, and a detail (may be empty).
struct Failure {
  Decision decision;
  std::string detail;

  /// The refusal text, then ": " and the detail when there is one.
  std::string message() const;
};

/// What admission granted. A fleet permit that measured holds the admission lock
/// until it is released or dropped; the front door releases it at once, so the
/// lock covers the brake, the census and the ledger rewrite, never the spawn.
struct Permit {
  std::uint64_t count = 0;
  unsigned ceiling = 0;
  std::optional<file_lock::FileLock> lock;
  Scope scope = Scope::fleet;

  /// Records a started child in the children ledger, under this permit's lock
  /// when it holds one and under the admission lock otherwise.
  Result<void, std::string> record_child(pid_t pid);
  /// Drops the lock when the permit holds one.
  void release();
};

/// Fleet admission of one agent spawn (see the header comment).
Result<Permit, Failure> admit_agent_spawn();

/// Tab admission: a group of `panes` may take one more below the ceiling.
Result<Permit, Failure> admit_tab(unsigned panes, std::optional<unsigned> explicit_max = std::nullopt);

/// JIV_PROCESS_ADMISSION: true when it switches admission off; an error text for a value it does not know.
Result<bool, std::string> admission_disabled();

/// JIV_PROCESS_ADMISSION_MAX, default 400; an error text for anything but a positive integer.
Result<unsigned, std::string> configured_max_processes();

/// The pane group ceiling: a positive explicit value, else JIV_MUX_PANE_GROUP_MAX when positive, else 4.
unsigned configured_pane_group_max(std::optional<unsigned> explicit_max);

/// The machine runaway brake's detail while the brake file holds, else none.
std::optional<std::string> machine_brake();

/// "{text}; failed to spawn pty child: ..." naming the open-file ceiling when the
/// text is a descriptor exhaustion; the text unchanged otherwise.
std::string enrich_fd_ceiling(const std::string& text);

/// The mux server's claim at start: its children are not an agent's. Call it
/// before any thread starts, since it changes the process environment.
void claim_server_priority();

/// How long the admission lock is waited for before admission refuses.
inline constexpr int kLockWaitSecs = 10;

}  // namespace jiv::process_admission
