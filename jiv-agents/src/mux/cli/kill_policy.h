#pragma once
// `jiv mux kill-server`: stopping one server, or many picked from the session
// listing. A server is stopped only after its panes are counted, because the
// panes no keeper holds die with it; it is asked over its socket first, and only
// the process its pid file names, while that file's start time still matches,
// is ever signalled.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/cli/listing.h"
#include "mux/records/listing.h"

namespace jiv::mux_cli::kill_policy {

using PaneSnapshot = proto::PaneSnapshot;

/// The pane's JSON object: pane_id, child_pid, keeper_pid, name, session_id (absent values null).
std::string snapshot_json(const PaneSnapshot& pane);

/// How a stop attempt ended; only `unrecoverable` is a failure.
enum class KillPath { graceful, stale_socket, sigterm, sigkill, unrecoverable };

/// The word reports use for a path ("graceful", "stale-socket", ...).
const char* path_word(KillPath path);

/// One stop attempt: the message to show and the way it went.
struct KillOutcome {
  std::string message;
  KillPath path = KillPath::unrecoverable;
};

/// `jiv mux kill-server [<name>] [--end-unkept] [--json]`; returns the exit code.
int kill_server(const std::string& name, bool json, bool end_unkept);

/// The server's panes with the keeper pid of each kept one, or why they could not be counted.
Result<std::vector<PaneSnapshot>, std::string> measure_panes(const std::string& name);

/// The refusal for a server whose unkept panes would die with it.
std::string unkept_refusal(const std::string& name, const std::vector<PaneSnapshot>& unkept);

/// Asks the server to exit, escalating to signals when it does not; never prints.
KillOutcome kill_server_inner(const std::string& name, const std::filesystem::path& socket);

/// The signal road for a server that would not go over its socket.
KillOutcome escalate(const std::string& name, const std::filesystem::path& socket, const std::string& context);

/// The four-line unrecoverable block naming the manual recovery.
KillOutcome refusal(const std::string& context, const std::string& reason, const std::filesystem::path& socket);

/// True only when a start time was recorded, a process holds the pid and it started at another time.
bool identity_mismatch(uint32_t pid, std::optional<uint64_t> recorded_start);

/// Whether the holder went within `limit`: no such process, a zombie, or its socket file gone.
bool holder_gone(uint32_t pid, const std::filesystem::path& socket, std::chrono::milliseconds limit);

/// The text in single quotes, each inner quote as '\'' (invalid UTF-8 replaced).
std::string shell_quote(const std::string& text);

/// One session as the selector reads it back from the listing.
struct LsRow {
  std::string session, state;
  std::optional<std::string> log;
  uint64_t panes = 0;
  bool stale = false;
  bool operator==(const LsRow&) const = default;
};

/// The selection row of a listed session; none when its JSON lacks a name or state.
std::optional<LsRow> selection_row(const SessionRow& row);

/// The rows sorted into the selector's classes, each in name order.
struct Partition {
  std::vector<LsRow> stale_idle, spared, healthy, wedged, other;
};
Partition partition(const std::vector<LsRow>& rows);

/// The names a run stops: every live class under `--all`, else the stale idle ones.
std::vector<std::string> kill_list(const Partition& p, bool all);

/// `jiv mux kill-server --stale-idle | --all [--json]`; returns the exit code.
int kill_selector(bool all, bool json);

}  // namespace jiv::mux_cli::kill_policy
