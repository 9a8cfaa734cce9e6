#pragma once
// From a pane to the workspace member or agent row behind it: the attached
// member's context, the worker member's record, the one agent id a pane shows,
// whether a worker pane is orphaned, and the evidence the members are judged
// by. Every lookup answers none rather than an error, and an ambiguous index
// never picks one of its candidates.

#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mux/agents/detached.h"
#include "mux/agents/members.h"
#include "mux/agents/spawn_journal.h"
#include "mux/rows/registry_rows.h"
#include "mux/store/member_evidence.h"

namespace jiv::mux_agents::lookups {

/// A live workspace holding a pane, and the name of the tab that holds it.
struct PanePlace {
  uint64_t squad_id = 0;
  std::optional<std::string> squad_name;
  std::string squad_key;
  std::vector<std::string> origins;
  std::optional<std::string> tab_name;
};

/// The context of an attached member's pane.
struct MemberContext {
  uint64_t squad_id = 0;
  std::string squad_name;  ///< empty when the workspace has none
  std::string squad_key;
  std::vector<std::string> origins;
  std::string attach_id;
  bool operator==(const MemberContext&) const = default;
};

/// What a pane's entry says of the worker it was opened for.
struct PaneWorker {
  std::optional<std::string> name;  ///< the worker the pane runs
  bool refused = false;             ///< opened for a worker whose spawn was refused
};

/// The server's tables beside the member state, as the lookups read them.
struct Tables {
  std::string_view session;  ///< this server's session name
  const members::MemberState* members = nullptr;
  members::PaneTables panes;
  const std::vector<agents_view::RegistryAgent>* rows = nullptr;  ///< the rows last taken in
  /// The id of the row a portal seat in the pane shows, when nothing else names
  /// the pane's agent: its jiv id, else its harness session id.
  std::function<std::optional<std::string>(uint64_t pane, const std::vector<agents_view::RegistryAgent>& rows)>
      seat_id;
};

/// True when the row's mux pane reference is this session's pane.
bool row_points_at(const agents_view::RegistryAgent& row, std::string_view session, uint64_t pane);

/// The attached member a pane hosts, in the live workspace `place`.
std::optional<MemberContext> member_ctx(const members::MemberState& state, uint64_t pane,
                                        const std::optional<PanePlace>& place);

/// The worker member a pane hosts: its workspace's first member of the worker
/// when that member's pane is this one, else the registry row of the worker
/// that points at this pane.
std::optional<detached::DetachedPane> worker_member_context(const Tables& tables, uint64_t pane,
                                                            const std::optional<PanePlace>& place,
                                                            const std::optional<std::string>& worker);

/// The one agent id the rows and the session index give the pane; none when
/// none or several different ones do.
std::optional<std::string> jiv_id_for_pane(const Tables& tables, uint64_t pane,
                                           const std::vector<agents_view::RegistryAgent>& rows);

/// Whether a pane is a worker pane nothing live stands behind, and the release
/// text of a reaped worker.
struct Orphaned {
  bool orphaned = false;
  std::optional<std::string> release;
  bool operator==(const Orphaned&) const = default;
};
Orphaned orphaned_worker_for_pane(const Tables& tables, uint64_t pane, const std::optional<PaneWorker>& entry,
                                  const std::vector<agents_view::RegistryAgent>& rows,
                                  const squad_store::MemberEvidence& evidence,
                                  const spawn_journal::SpawnJournal& journal,
                                  const std::optional<std::filesystem::path>& receipts_dir);

/// The evidence of the rows and the journal: its spawned and held names, with
/// its identity removals as gone workers.
squad_store::MemberEvidence member_evidence(const std::vector<agents_view::RegistryAgent>& rows,
                                            const spawn_journal::SpawnJournal& journal, bool rows_complete);

/// True when the first live row of this session's pane shows a done badge.
bool pane_done(const Tables& tables, uint64_t pane);

}  // namespace jiv::mux_agents::lookups
