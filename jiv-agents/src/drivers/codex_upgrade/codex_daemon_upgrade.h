#pragma once
// Restarting the one Codex app-server daemon that holds every Codex thread of
// the system, after the Codex CLI was upgraded. A careless restart drops or
// interrupts threads, so it happens only when the daemon is stale and no loaded
// thread is busy or unreadable, and what comes back is checked: the installed
// version, every thread in its directory, the same configuration.
//
// Every call blocks; the app-server connections run their own I/O loops, so a
// caller on any thread is safe. Every failure of the transaction is an outcome.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::codex_daemon_upgrade {

/// One loaded thread as seen before the restart.
struct SnapshotThread {
  std::string id;
  std::string cwd;                     ///< empty when `thread/read` names none
  std::optional<std::string> status;   ///< the status type, when the reply has one
  std::optional<std::string> jiv_row;  ///< the registry row whose harness session is this thread
  bool operator==(const SnapshotThread&) const = default;
};

/// Why the transaction did not start.
enum class HoldKind { NotStale, LockBusy };

struct UpgradeOutcome {
  enum class Action { Absent, ReusedCurrent, Held, Refused, Failed, Upgraded };
  Action action = Action::Absent;
  std::optional<std::string> installed;  ///< reused_current, held
  std::optional<std::string> live;       ///< reused_current, held
  HoldKind kind = HoldKind::NotStale;    ///< held
  std::optional<long long> pid;          ///< held
  std::string reason;                    ///< held, refused, failed
  std::vector<SnapshotThread> threads;   ///< refused, failed, upgraded: the snapshot before the restart
  std::vector<std::string> missing_ids;  ///< failed
  std::string before_json;               ///< upgraded: the readiness reports, as JSON text
  std::string after_json;
  bool config_unchanged = false;  ///< upgraded
  std::optional<std::string> window_before;
  std::optional<std::string> window_after;

  /// {"action": …, then the variant's fields in their order}, compact.
  std::string to_json() const;
};

/// The action's JSON word ("absent", "reused_current", "held", "refused", "failed", "upgraded").
std::string_view action_word(UpgradeOutcome::Action a);
/// "not_stale" or "lock_busy".
std::string_view hold_word(HoldKind k);

/// The loaded threads of the app-server on `socket` (at most 64 pages of the
/// listing, duplicates kept), each read for its directory and status; the
/// registry names are left unset. Errors: "connect: …", "send: …", "read: …",
/// "loaded list: \"rpc-error\"".
Result<std::vector<SnapshotThread>, std::string> snapshot_threads(const std::filesystem::path& socket);

/// The ids of `before`, in order, that no thread of `after` has with the same directory.
std::vector<std::string> missing_ids(const std::vector<SnapshotThread>& before,
                                     const std::vector<SnapshotThread>& after);

/// The refusal for the first thread with no status, an active turn or a system error.
std::optional<std::string> snapshot_refusal(const std::vector<SnapshotThread>& snapshot);

/// The directory two levels above the daemon adapter's lock file (empty when there is none).
std::filesystem::path codex_home();

/// The bytes of config.toml in `codex_home()`, nothing when it cannot be read.
std::optional<std::string> read_config_bytes();

/// The top-level "model_context_window" of a configuration: an integer as its
/// digits, another value in its TOML form, nothing when absent; an error when
/// the bytes are not UTF-8 or not TOML.
Result<std::optional<std::string>, std::string> read_context_window(std::string_view bytes);

/// The `codex` program, or "codex CLI not found on PATH (set JIV_CODEX_BIN to override)".
Result<std::filesystem::path, std::string> codex_bin();

/// `program app-server daemon restart` with CODEX_HOME set to `codex_home()`.
Result<void, std::string> vendor_restart(const std::filesystem::path& program);

/// The whole transaction (see the header comment); its phases are the snapshot
/// and swap, then the proof after the restart.
UpgradeOutcome codex_daemon_upgrade_transaction();

}  // namespace jiv::codex_daemon_upgrade
