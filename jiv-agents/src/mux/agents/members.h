#pragma once
// The server's side of workspace members: the member lists of the live
// workspaces, the indexes that bind worker panes to worker names and harness
// sessions, the rules that decide which member a worker pane, an attached agent
// or a detached pane becomes or updates, and the two identity guards on store
// writes. The Core owns one `MemberState` and writes a workspace's topology
// after each change these rules report.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mux/agents/detached.h"
#include "mux/rows/registry_rows.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_agents::members {

using squad_store::StoredMember;

struct MemberState {
  std::map<uint64_t, std::vector<StoredMember>> squad_members;  ///< by workspace id, in order
  std::map<std::string, uint64_t> attach_panes;                 ///< attach id: hosting pane
  std::map<std::string, std::vector<uint64_t>> worker_panes;    ///< worker name: panes, in binding order
  std::map<std::pair<std::string, std::string>, uint64_t> session_panes;  ///< (harness, session): pane
  std::set<std::string> identity_warned;
};

/// Binds the pane to the record's worker name and, with both known, to its harness session.
void bind_worker_pane(MemberState& state, const detached::DetachedPane& record, uint64_t pane);

/// A worker pane to record as a member of workspace `squad`.
struct WorkerRecord {
  uint64_t squad = 0;
  std::string worker;
  uint64_t pane = 0;
  std::string cwd;                         ///< empty: none
  std::optional<std::string> session;      ///< the resumed session, when a resume records it
  std::optional<std::string> tab_name;     ///< the name of the tab holding the pane
};

/// Binds the pane and updates or appends the worker's member, from the identity
/// the registry rows give the worker.
void record_worker_member(MemberState& state, const WorkerRecord& record,
                          const std::vector<agents_view::RegistryAgent>& rows);

/// Adds or revives the attached agent's member; false when it was there, live,
/// and nothing needs writing.
bool persist_attached_member(MemberState& state, uint64_t squad, const std::string& attach_id);

/// Marks the record's member detached (or not), adding one for a detach that had none.
void persist_detached_member(MemberState& state, const detached::DetachedPane& record, bool detached);

/// The member the record names leaves its workspace, and the pane every binding:
/// a worker pane that moved out of the workspace world is no member any more.
void forget_member(MemberState& state, const detached::DetachedPane& record, uint64_t pane);

/// True when new rows give a member's worker an identity its record still lacks.
bool worker_identity_published(const MemberState& state, const std::vector<agents_view::RegistryAgent>& rows);

/// A live workspace as the identity guards see it.
struct LiveSquad {
  uint64_t id = 0;
  std::optional<std::string> name;
  std::string key;
  std::vector<std::string> origins;
};

/// True when a live workspace other than `squad` holds the stored identity
/// (name, key); the first time for a display name, `warn` gets the message.
bool shared_identity_write_skipped(MemberState& state, const std::vector<LiveSquad>& squads, uint64_t squad,
                                   const std::string& name, const std::string& key,
                                   const std::function<void(const std::string&)>& warn);

/// True when clearing the workspace's name would make its identity another's.
bool clear_name_refused(const std::vector<LiveSquad>& squads, uint64_t squad, const std::vector<std::string>& origins);

// ---- Lookups from a member or a row to its pane ----

/// The server's tables the lookups read beside the member state.
struct PaneTables {
  std::function<bool(uint64_t pane)> has_pane;  ///< the pane is in the pane table
  const std::map<uint64_t, detached::DetachedPane>* detached = nullptr;
  std::function<bool(uint64_t pane)> detached_runs;  ///< a detached pane's program still runs
  const std::map<uint64_t, spawn_journal::HeldWorker>* held_worker_panes = nullptr;
};

/// The pane a member stands for; none when none, or several, answer.
std::optional<uint64_t> member_pane(const MemberState& state, const StoredMember& member, const PaneTables& tables);

/// The live worker pane of a registry row: by its harness session when it has
/// both, else by a worker name bound to exactly one pane.
std::optional<uint64_t> worker_pane_for_agent(const MemberState& state, const agents_view::RegistryAgent& row);

/// The names the registry file knows, read afresh; none when it cannot be read.
std::optional<std::set<std::string>> known_worker_names();

}  // namespace jiv::mux_agents::members
