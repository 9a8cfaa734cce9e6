#pragma once
// What the consumers of pane listings and layout broadcasts do with them: the
// JSON listing `jiv mux pane ls --json` prints (other programs parse it), the
// identity state of a pane, the kill policy's view of the panes, and the client's
// lookups over a received workspace list.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mux/records/records.h"

namespace jiv::proto {

/// A registry id: "ses_" and ASCII letters or digits, or 36 characters of
/// hexadecimal digits with hyphens at positions 8, 13, 18 and 23.
bool well_formed_jiv_id(std::string_view id);

/// How a pane's agent identity resolved: "resolved", "unresolved:name-as-id",
/// "unresolved:spawned-name" or "untracked".
std::string_view jiv_id_state(const PaneInfo& pane);

/// The identity column of the plain listing: the id when resolved, "-" when
/// untracked, else the state.
std::string identity_cell(const PaneInfo& pane);

/// The rows of a layout message's `agents` list that read, each on its own (the
/// web board's reading: a row that fails is dropped, the others kept).
std::vector<AgentRow> readable_rows(const records::Json& agents);

/// Sorts a listing by pane id, keeping the order of equal ids.
void sort_listing(std::vector<PaneInfo>& panes);

/// The JSON listing: the panes (only those whose `jiv_id` or
/// `harness_session_id` equals `jiv_id`, when given), each with `jiv_id_state`
/// last, as one compact array and a newline.
std::string pane_listing_json(std::span<const PaneInfo> panes, std::optional<std::string_view> jiv_id);

/// One pane as the kill policy measures it.
struct PaneSnapshot {
  uint64_t pane_id = 0;
  std::optional<std::string> name;
  std::optional<uint32_t> child_pid;
  std::optional<uint32_t> keeper_pid;
  std::optional<std::string> session;
  bool operator==(const PaneSnapshot&) const = default;
};

/// The listing as the kill policy sees it; `keepers` maps a pane id to the pid
/// its keeper reported.
std::vector<PaneSnapshot> pane_snapshots(std::span<const PaneInfo> panes, const std::map<uint64_t, uint32_t>& keepers);

/// The metadata of pane `id`: workspaces, tabs and panes walked in order.
const PaneMeta* pane_meta_for(std::span<const SquadMeta> squads, uint64_t id);

/// Every tab of every workspace, in order.
std::vector<const TabMeta*> all_tabs(std::span<const SquadMeta> squads);

/// The pane a move to `squad` lands next to: the first pane of its active tab,
/// else of its first tab that has panes; none without a workspace or panes.
std::optional<uint64_t> move_pick_pane(const SquadMeta* squad);

}  // namespace jiv::proto
