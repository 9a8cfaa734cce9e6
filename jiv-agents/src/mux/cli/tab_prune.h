#pragma once
// The tabs open right now in every running mux server, and the pass that closes
// those nothing uses any more: tabs of orphaned workers, tabs of pristine idle
// shells, and on request tabs of idle shells without an agent. It never closes
// the last tab of a workspace in a server, nor a named workspace's tabs unless
// asked, nor anything in a dry run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mux/records/records.h"

namespace jiv::mux_cli::tab_prune {

/// One open tab of one server, folded from its panes.
struct LiveTab {
  std::string session;
  std::optional<std::string> squad_name, tab_name, release;
  uint64_t squad_id = 0, tab_id = 0, panes = 0;
  bool pristine = true, idle_shells = true, orphaned = false;
  bool operator==(const LiveTab&) const = default;
};

struct LiveTabScan {
  std::vector<LiveTab> tabs;            ///< by (session, workspace id, tab id)
  std::vector<std::string> live_cwds;   ///< every pane's directory, in answer order
  std::vector<std::string> probed;      ///< sessions that answered
  std::vector<std::string> unreachable; ///< sessions that could not be asked
};

/// The unreachable entry of a scan whose session list could not be read.
inline constexpr const char* kSessionListUnreadable = "<session list unreadable>";

struct TabPruneOutcome {
  std::vector<std::string> close_named;
  uint64_t closed = 0, would_close = 0, skipped_named = 0, kept = 0, kept_last_in_squad = 0, kept_not_pristine = 0,
           kept_zero_panes = 0, kept_unreachable = 0, kept_not_probed = 0, used_shells = 0, closed_used_shells = 0,
           would_close_used_shells = 0, closed_orphaned = 0, would_close_orphaned = 0, named_would_close = 0;
  bool operator==(const TabPruneOutcome&) const = default;
};

/// What the scan and the pass ask of the servers; the real doors speak to their sockets.
struct Doors {
  /// The session names; an error when the mux directory cannot be listed.
  std::function<std::optional<std::vector<std::string>>()> sessions;
  /// One session's panes; none when it cannot be asked or answers anything but a pane list.
  std::function<std::optional<std::vector<proto::PaneInfo>>(const std::string& session)> pane_list;
  /// Closes one tab: true when the server confirmed it.
  std::function<bool(const LiveTab&)> close;
};
Doors server_doors();

LiveTabScan live_tabs(const Doors& doors);
LiveTabScan live_tabs();

TabPruneOutcome prune_live_tabs(const std::vector<LiveTab>& tabs, bool include_named, bool dry_run,
                                bool include_used_shells, const Doors& doors);
/// The pass; a dry run without named workspaces also measures what including them would close.
TabPruneOutcome prune_live_tabs_measuring_named(const std::vector<LiveTab>& tabs, bool include_named, bool dry_run,
                                                bool include_used_shells, const Doors& doors);

/// "{session} / {workspace} / “{tab}” (tab {id})", or "… / tab {id} (unnamed)".
std::string live_tab_label(const LiveTab& tab);
/// One TabClose to the tab's server: true when it answered TabClosed.
bool close_live_tab(const LiveTab& tab);

}  // namespace jiv::mux_cli::tab_prune
