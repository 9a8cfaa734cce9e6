#pragma once
// What the server keeps for every pane and how a pane is started. A spawn is
// reserved on the Core (the pane id) and run anywhere else: the keeper start and
// its handshake can take seconds, and the Core must never wait on them, so a
// `SpawnJob` owns everything it needs and its outcome comes back as a message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "mux/grid/pane.h"
#include "mux/pty/keeper.h"

namespace jiv::mux_server {

class Core;

/// The counters of one pane, shared with the statistics side.
struct PaneCounters {
  std::atomic<uint64_t> bytes_in{0}, grid_updates{0}, frames_composited{0}, frames_emitted{0}, cpu_ns{0};
};

/// Every pane's counters, behind a reader-writer lock (writers add panes, client writers count frames).
struct PaneCounterMap {
  std::shared_mutex mu;
  std::map<uint64_t, std::shared_ptr<PaneCounters>> by_pane;
};

/// Adds one written frame to the pane's counters.
void count_frame_emitted(PaneCounterMap& map, uint64_t pane);

/// The children of the session's panes (pid, under a keeper), for the reaper of a stuck shutdown.
struct PaneChildren {
  std::mutex mu;
  std::set<std::pair<int32_t, bool>> members;
};

struct PaneEntry {
  std::unique_ptr<vt::Pane> terminal;
  std::unique_ptr<mux_pty::PtyShell> child;
  std::string cwd;
  /// What the pane's argv assigned: its backlog node, the agent it runs, the
  /// account, and for placeholders the refused worker or the held portal.
  std::optional<std::string> node, name, account, refused_worker, portal_held;
  /// The agent identity the argv itself assigned, which later naming of the pane never changes.
  std::optional<std::string> agent_self;
  /// The harness session the pane's program resumes, read from its argv.
  std::optional<std::string> resume_target;
  std::chrono::steady_clock::time_point last_output_at;
  std::shared_ptr<PaneCounters> counters;
  uint16_t rows = 0, cols = 0;  ///< the PTY size last asked for
  /// When the pane gets its repaint nudge: armed by a size change, moved by the next one.
  std::optional<std::chrono::steady_clock::time_point> nudge_at;
  bool unkept = false;
  bool program = false;  ///< started with a command rather than as the plain shell
  std::optional<std::string> command;  ///< the program name of that command
  /// A transient view of a row: never stored with its workspace, also when a later server re-adopts it.
  bool view_transient = false;
  int32_t pid = 0;
  std::optional<uint64_t> pid_start;  ///< the child's start time when it registered, which proves it later
  bool keeper = false;
  /// Re-adopted from a keeper whose pane key could not be its id: what its
  /// keeper and any stored workspace call this pane is another id.
  bool unreconciled = false;
  std::optional<std::filesystem::path> rc_dir;
};

/// What a caller asks for: a command (argv), or the session's interactive shell.
struct SpawnOrder {
  std::vector<std::string> argv;  ///< empty with `shell`
  bool shell = false;
  std::string cwd;  ///< empty: none
  uint16_t rows = 24, cols = 80;
  bool keeper = true;
};

/// A started child, or the one-line reason there is none.
struct SpawnedPane {
  std::unique_ptr<mux_pty::PtyShell> child;
  std::string handshake;                  ///< output the keeper already held
  std::optional<std::string> keeper_error;  ///< a keeper was wanted and failed
  std::optional<std::filesystem::path> rc_dir;
};
using SpawnOutcome = Result<SpawnedPane, std::string>;

/// A reserved spawn that runs on any thread and touches nothing of the Core.
struct SpawnJob {
  SpawnOrder order;
  uint64_t pane = 0;
  std::string session;
  std::vector<std::string> shells;
  mux_pty::PaneChannels channels;
  SpawnOutcome run() &&;
};

/// The continuation of a deferred spawn: the Core and the pane id or the error.
using SpawnThen = std::function<bool(Core&, Result<uint64_t, std::string>)>;

struct PendingSpawn {
  std::optional<uint64_t> group;
  std::vector<std::string> argv;
  std::string cwd;
  std::string preload;  ///< output that arrived before registration
  SpawnThen then;
  uint16_t rows = 0, cols = 0;
};

/// Copies the pane facts that the argv's leading `env` assignments carry into the entry,
/// and the harness session the program resumes.
void apply_argv_facts(PaneEntry& entry, const std::vector<std::string>& argv);


/// The notice for a shell whose keeper could not start.
std::string keeper_fallback_notice(uint64_t pane, const std::string& error);

/// Ends a child without waiting for it here.
void kill_async(std::unique_ptr<mux_pty::PtyShell> child);

}  // namespace jiv::mux_server
