#pragma once
// One pass of the quiet worker ladder over the registry, and the rungs that act
// on the world through child programs: the resume with a recovery text, the
// salvage of unfinished changes onto a recovery branch, and the help mail to
// the node's lead. Every child is started without a shell, each text one argument.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "arms/codex_watch/quiet.h"
#include "base/result/result.h"
#include "claims/store/claim_record.h"
#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_watch.h"
#include "fleet/burn_watch/burn_watch.h"
#include "loopcheck/watch_expiry/watch_expiry.h"
#include "registry/row/registry_entry.h"

namespace jiv::codex_watch::quiet {

using Json = nlohmann::ordered_json;

/// What the ladder reads of a row's reap receipt.
struct ResumeFacts {
  std::string cwd;     ///< the worktree the row recorded
  std::string resume;  ///< the exact harness resume command
};

/// What a pass reaches outside itself.
struct Seams {
  std::function<std::int64_t()> now_s;
  std::function<std::pair<claims::ClaimState, std::optional<claims::ClaimRecord>>(const std::string& key)> claim;
  /// The row's transcript (its recorded path, else the newest match in its harness store).
  std::function<std::optional<std::filesystem::path>(const state::RegistryEntry&)> transcript;
  std::function<bool()> app_server_down;
  std::function<Result<std::set<std::string>, std::string>()> loaded_ids;
  std::function<bool(std::int64_t pid)> pid_gone;
  std::function<Result<ResumeFacts, std::string>(const state::RegistryEntry&)> receipt;
  burn_watch::CommandRunner run;
  std::function<Result<std::string, std::string>(const std::filesystem::path& cwd, const std::string& session,
                                                 std::int64_t now)>
      salvage;
  /// The live lead that owns `node`, or none.
  std::function<std::optional<std::string>(const state::RegistryEntry&, const std::string& node)> owner;
  std::function<Result<void, std::string>(const std::string& type, const Json& data)> emit;
};

/// What a pass reads once.
struct Inputs {
  std::vector<state::RegistryEntry> rows;
  std::vector<Json> nodes;
  std::vector<watch_expiry::Evidence> evidence;
  std::filesystem::path episodes;  ///< the `quiet-recovery` directory, already made
};

/// At most this many rows are acted on in one pass.
inline constexpr std::uint32_t kMaxActions = 4;

/// One pass over read inputs: every row's rung decided and acted on, a row's
/// failure journaled as `quiet_worker_error`; the pass's own failure (a refused
/// error event) ends it.
Result<void, std::string> run_over(const Inputs& in, const Seams& seams);

/// The live seams over an agents home, the node owners found over `nodes`.
Seams live_seams(const std::filesystem::path& agents_home, std::vector<Json> nodes);

/// One pass over the agents home: the registry, the nodes, the watch evidence
/// and the episode directory read or made first, each failure ending the pass.
Result<void, std::string> run(const std::filesystem::path& agents_home);

/// Whether the Codex app-server of `adapter` is down: a recorded daemon whose
/// pid is gone or now names a later process, else a control socket that is
/// missing or does not answer.
bool app_server_down(const codex_daemon::CodexDaemonAdapter& adapter);

/// `run_command` of the burn watch, with "jiv" the configured program.
burn_watch::CommandResult command(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

/// Mails the recovery text to session `session` from directory `dir`: sent when
/// handed to the live session, or merely queued on the durable bus.
Result<void, std::string> send_recovery(const burn_watch::CommandRunner& run, const std::filesystem::path& dir,
                                        const std::string& session, const std::string& text);

/// Resumes the row's session with `text`: a thread or headless worker through
/// `jiv agents resume`, a pane worker through the workspace restore and then mail.
Result<void, std::string> restore(const burn_watch::CommandRunner& run, const ResumeFacts& facts,
                                  const state::RegistryEntry& row, const std::string& session,
                                  const std::string& text);

/// The unfinished changes in `cwd` committed onto a new
/// `refs/heads/recovery/{session}-{now}` through a private index; the worker's
/// own index, tree and branch are never touched. The success text, or the
/// failing step's error.
Result<std::string, std::string> salvage(const std::filesystem::path& cwd, const std::string& session,
                                         std::int64_t now);

/// Asks `owner`, the node's lead, to take the node over; counts only a mail
/// handed to a live session.
Result<void, std::string> help(const burn_watch::CommandRunner& run, const state::RegistryEntry& row,
                               const std::string& owner, const std::string& node, const std::string& reason);

}  // namespace jiv::codex_watch::quiet
