#pragma once
// How the start-up restore decides each stored member of a workspace: revived,
// retired, tombstoned or kept as stored; attached to its live session in a new
// pane; bound to a pane the session already runs; held in a placeholder until
// the operator focuses it; or refused with a reason. The decision reads only the
// evidence handed in, so every rule can be checked as a table; the Core then
// opens the panes the decisions ask for.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mux/agents/detached.h"
#include "mux/agents/spawn_journal.h"
#include "mux/rows/registry_rows.h"
#include "mux/settings/config_lookup.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server::restore_members {

/// A pane whose keeper outlived the last server, re-adopted at start-up.
struct AdoptedKeeper {
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<uint32_t> pid;
  uint64_t pane = 0;
  bool placed = false;
};

/// What one restore run knows about the agents, gathered once.
struct Evidence {
  /// The registry's rows; none when the registry could not be read.
  std::optional<std::vector<agents_view::RegistryAgent>> rows;
  std::set<std::string> live_attach_ids, stale_attach_ids;
  /// The names the registry knows; none when it could not be read.
  std::optional<std::set<std::string>> known_worker_names;
  mux_config::RestorePolicy policy = mux_config::RestorePolicy::Hold;
  mux_agents::detached::HeldMap held;
  std::map<std::string, std::string> never_bound;
  std::set<std::pair<std::string, std::string>> done_sessions;  ///< (harness, session)
  /// The rows the Core holds, for the resume facts of a worker.
  std::vector<agents_view::RegistryAgent> core_rows;
  /// Whether a harness declares a resume form.
  std::function<bool(const std::string&)> resume_form;
};

/// The sets the restore derives from the registry rows.
struct RowSets {
  std::optional<std::set<std::string>> attach_ids;  ///< none when the rows are
  std::set<std::string> unexited_attach_ids, unexited_sessions;
};
RowSets row_sets(const Evidence& e);

/// The live Claude members whose re-entry plans the restore waits for, in store
/// order: (attach id, the name of the first "claude" row with that attach id)
/// for each member that is no tombstone, names no worker and whose attach id is live.
std::vector<std::pair<std::string, std::string>> plan_targets(const std::vector<squad_store::StoredSquad>& squads,
                                                               const std::set<std::string>& live_attach_ids,
                                                               const std::vector<agents_view::RegistryAgent>& rows);

/// What becomes of one member.
struct Decision {
  enum class Kind {
    keep,         ///< kept as stored (or reduced), no pane
    retire,       ///< dropped from the workspace
    attach,       ///< a new pane attached to its live session
    in_session,   ///< its pane already runs in this session
    adopted,      ///< bound to a re-adopted keeper pane
    hold,         ///< a placeholder that resumes it when focused
    refuse,       ///< a placeholder that says why it cannot come back
  } kind = Kind::keep;
  squad_store::StoredMember record;  ///< what is written back (unused when retired)
  std::string binding_key;           ///< attach id, or the worker's binding key
  std::optional<std::string> gone_key;
  std::optional<mux_agents::spawn_journal::HeldWorker> facts;  ///< hold
  std::string reason;                                          ///< refuse
  std::string cwd;                   ///< attach and placeholders
  uint64_t adopted_pane = 0;         ///< adopted
  bool detached = false;             ///< adopted: a detached worker, placed in no tab
  std::vector<std::string> notices;  ///< said to every client, in order
  // What the run counts.
  bool revived = false, retired_member = false, kept_no_evidence = false, worker_recorded = false,
       retired_worker = false, idle = false, done = false;
};

/// The cwd a member is restored in: its own while it is a directory, else the
/// fallback, with the stored path as missing when it was given and is gone.
std::pair<std::string, std::optional<std::string>> restore_member_cwd(const std::optional<std::string>& stored,
                                                                     const std::string& fallback);

/// The `JIV_AGENT_SELF=` value of an argv led by `env` and its options.
std::optional<std::string> env_self(const std::vector<std::string>& argv);

/// Decides one member. `in_session` says whether the member's pane already runs
/// in the session; `keepers` are the re-adopted panes, marked placed when one is taken;
/// `resume_target` reads the harness session an argv resumes.
Decision decide_member(const squad_store::StoredMember& member, const Evidence& e, const RowSets& sets,
                       const std::string& root, const std::function<bool(const squad_store::StoredMember&)>& in_session,
                       std::vector<AdoptedKeeper>& keepers,
                       const std::function<std::optional<std::string>(const std::vector<std::string>&)>& resume_target);

}  // namespace jiv::mux_server::restore_members
