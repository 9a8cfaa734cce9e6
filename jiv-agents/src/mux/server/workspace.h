#pragma once
// The live workspaces of one mux session: which exist, their tabs in order, the
// active one; selecting a tab, finding what holds a pane or a tab, adding a
// workspace and moving or removing tabs. Also how a directory maps to the root
// of its repository (so every worktree of one repository lands in one
// workspace), the process-wide cache of those roots, and the short names the
// clients show for workspaces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server::squad {

struct Squad {
  std::vector<std::string> origins;  ///< the first is the canonical directory
  std::string key;                   ///< durable store key; empty until first stored
  std::vector<tree::Tab> tabs;
  std::optional<std::string> name;
  uint64_t id = 0;
  size_t active_tab = 0;

  /// The tab's index, or the refusal text.
  Result<size_t, std::string> resolve_tab(const proto::TabSel& sel) const;
  /// The byte length of the longest origin owning `path` (equal, or a prefix followed by "/").
  std::optional<size_t> owning_origin_len(std::string_view path) const;
  /// The tab's name, else a middle dot and its ordinal from 1; "-" outside the list.
  std::string tab_label(size_t index) const;
  /// The active tab index clamped to the last tab (0 with none).
  size_t active_index() const;
  size_t pane_count() const;
};

enum class TabRemoval { Kept, SquadRemoved, LastSquadRemoved };

struct Session {
  std::optional<uint64_t> active;
  std::vector<Squad> squads;
  uint64_t tab_mark = 0;  ///< the last tab id issued

  /// (workspace id, tab index) of the first tab with this id.
  std::optional<std::pair<uint64_t, size_t>> find_tab(uint64_t tab_id) const;
  /// (workspace id, tab index) of the first tab whose tree holds the pane.
  std::optional<std::pair<uint64_t, size_t>> find_pane(uint64_t pane) const;
  void add_squad(uint64_t id, std::vector<std::string> origins, std::optional<std::string> name, tree::Tab first);
  /// True when the source workspace lost its last tab and was removed.
  Result<bool, std::string> move_tab(uint64_t tab_id, uint64_t dest);
  TabRemoval remove_tab(uint64_t squad_id, size_t index);
  Squad* squad(uint64_t id);
  const Squad* squad(uint64_t id) const;
};

/// One tab of a workspace as the tab listing gives it.
struct TabInfo {
  uint64_t tab_id = 0;
  std::optional<std::string> name;
  bool active = false;
  std::vector<uint64_t> pane_ids;  ///< leaf order
  bool operator==(const TabInfo&) const = default;
};
/// Every tab of the workspace in order; the one at its active index is active.
std::vector<TabInfo> tab_ls(const Squad& squad);

/// One retired tab as a session's retirement reports it.
struct RetiredTab {
  uint64_t squad = 0, tab = 0;
  std::string label;  ///< "{tab name}" or "tab {id}", under "{workspace name}/" when the workspace has one
  bool operator==(const RetiredTab&) const = default;
};
/// Every tab of the session, workspace by workspace, with its retirement label.
std::vector<RetiredTab> retired_tab_labels(const Session& session);

/// The repository root for the output of git's common-directory query.
std::string root_from_common_dir(std::string_view text);
/// The workspace root of a directory; the directory itself when git cannot tell (within 2 s).
std::string resolve_key(const std::string& dir);
/// The cached root of a directory, or none (process-wide, behind a mutex).
std::optional<std::string> cached_key(const std::string& dir);
/// Looks the root up in the cache, resolving (blocking) and caching it on a miss.
std::string resolve_key_cached(const std::string& dir);
/// One display name per path: the base name, with one parent level where bases collide.
std::vector<std::string> display_names(const std::vector<std::string>& paths);

}  // namespace jiv::mux_server::squad
