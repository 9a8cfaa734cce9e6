#pragma once
// The agent table every client's agents view draws: one row per agent, per
// pane and per outside stop or removal in flight, joined afresh on each build,
// in a fixed order, from the pane trees, the registry rows, the truth readings,
// detached panes, the workspaces' members and the outside lifecycle entries.
// The Core gathers the inputs; the join and its rules live here.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mux/agents/activity.h"
#include "mux/agents/agents.h"
#include "mux/agents/resume_forms.h"
#include "mux/records/records.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_agents::row_table {

using agents_view::RegistryAgent;

/// One leaf of a workspace tab, in tree order.
struct TreePane {
  uint64_t squad = 0, tab = 0, pane = 0;
};

/// What the server's entry of a pane tells the table.
struct PaneFacts {
  std::string cwd, label;
  std::optional<std::string> account;
  bool refused_worker = false;
  proto::PaneActivity activity = proto::PaneActivity::unmeasured;
  std::optional<uint64_t> idle_secs;  ///< since the pane's last activity
};

/// The one live detached pane of an off-tree row, when there is exactly one.
struct DetachedLive {
  uint64_t pane = 0;
  bool running = false;  ///< it has an entry and its program still runs
};

/// A live workspace, for the tombstone pass and the external rows' origin match.
struct Workspace {
  uint64_t id = 0;
  std::optional<std::string> name;
  std::vector<std::string> origins;
};

struct Inputs {
  std::string session;
  std::vector<TreePane> tree;
  std::map<uint64_t, PaneFacts> panes;  ///< panes with an entry
  std::set<uint64_t> seen, portal_panes;
  std::map<std::string, uint64_t> attach_panes;
  const std::vector<RegistryAgent>* rows = nullptr;
  const std::map<std::string, TruthReading>* truth = nullptr;
  std::vector<Workspace> workspaces;
  std::map<uint64_t, std::vector<squad_store::StoredMember>> squad_members;
  std::vector<squad_store::ExternalLifecycle> external;
  /// The live worker pane of a row (the member indexes), for rows without a pane reference.
  std::function<std::optional<uint64_t>(const RegistryAgent&)> worker_pane_for_agent;
  /// The workspace that owns a row's directory.
  std::function<std::optional<uint64_t>(const RegistryAgent&)> workspace_at;
  /// What the server's panes say of a row's session, for its resume disposition.
  std::function<resume_argv::PaneEvidence(const RegistryAgent&)> pane_evidence;
  std::function<std::optional<DetachedLive>(const RegistryAgent&)> detached_for_agent;
  std::function<std::optional<std::string>(const RegistryAgent&)> tail_of;
  /// The portal seat drawn on a row, for the rows of agent panes and of the sideline.
  std::function<std::optional<uint8_t>(const RegistryAgent&)> portal_marker;
  std::function<bool(std::string_view harness)> resume_form = resume_argv::resume_form;
  const row_set::ActivityTable* activity = nullptr;
};

/// The registry row a pane shows: by its pane reference, then by its attach id or
/// worker binding, live rows before ended ones; none when no row answers.
std::optional<std::size_t> bind_agent_to_pane(const std::vector<RegistryAgent>& rows, std::string_view session,
                                              uint64_t pane, const std::map<std::string, uint64_t>& attach_panes,
                                              const std::function<std::optional<uint64_t>(const RegistryAgent&)>& fallback);

/// The truth reading of a row: by its harness session id, else its Claude
/// session id, else (and on a miss) by its name.
const TruthReading* truth_reading(const std::map<std::string, TruthReading>& readings, const RegistryAgent& row);

/// The table, in its order.
std::vector<proto::AgentRow> agent_rows(const Inputs& in);

/// The receipt text of a row (its no-pane reason, a tombstone, a dim exit), or none.
std::optional<std::string> receipt_reason(const proto::AgentRow& row);

/// The last component of a directory, else the whole text; none for an empty one.
std::optional<std::string> cwd_base(std::string_view dir);

}  // namespace jiv::mux_agents::row_table
