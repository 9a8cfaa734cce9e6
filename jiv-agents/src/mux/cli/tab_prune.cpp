/*
 * Finds the tabs open in the running servers and closes those that nothing uses. The scan asks
 * each session for its panes and folds them into one record per tab; the pass then walks those
 * records and closes, skips or keeps each by the first rule that fits. Both reach the servers
 * through Doors, so they run the same over sockets or scripted answers. The pass works from the
 * scan's snapshot and does not look at the panes again.
 */
#include "mux/cli/tab_prune.h"

#include <map>
#include <tuple>

#include "mux/cli/listing.h"
#include "mux/cli/server_axis.h"
#include "mux/session/session.h"

namespace jiv::mux_cli::tab_prune {

namespace {

using Key = std::tuple<std::string, uint64_t, uint64_t>;

// Facts about one tab that are settled only after its last pane. The defaults are neutral for the
// folding: false for the "or", true for the "and".
struct Working {
  bool orphan_any = false;
  bool disposable_all = true;
  std::optional<std::string> release;
};

// A pane list reply without a readable `panes` field gives an empty vector, not nullopt, so the
// session still counts as probed. Items that are not pane records are dropped.
std::optional<std::vector<proto::PaneInfo>> ask_panes(const std::string& session) {
  auto socket = mux_session::socket_path(session);
  if (!socket) return std::nullopt;
  auto verb = verb_from_json(R"("PaneLs")");
  if (!verb) return std::nullopt;
  auto reply = control_roundtrip_with_timeouts(*socket, session, *verb, standard_timeouts());
  if (!reply || reply->variant != proto::ServerVariant::PaneList) return std::nullopt;
  std::vector<proto::PaneInfo> panes;
  if (const auto* v = reply->get("panes"))
    if (const auto* list = std::get_if<proto::List>(&v->data))
      for (const auto& item : list->items)
        if (const auto* p = item.record<proto::PaneInfo>()) panes.push_back(*p);
  return panes;
}

}  // namespace

// Addresses workspace and tab by id, because names may be absent or shared, and sends force as
// false.
bool close_live_tab(const LiveTab& tab) {
  auto socket = mux_session::socket_path(tab.session);
  if (!socket) return false;
  auto verb = verb_from_json("{\"TabClose\":{\"squad\":{\"SquadId\":" + std::to_string(tab.squad_id) +
                             "},\"tab\":{\"Id\":" + std::to_string(tab.tab_id) + "},\"force\":false}}");
  if (!verb) return false;
  auto reply = control_roundtrip_with_timeouts(*socket, tab.session, *verb, standard_timeouts());
  return reply && reply->variant == proto::ServerVariant::TabClosed;
}

Doors server_doors() {
  Doors d;
  d.sessions = []() -> std::optional<std::vector<std::string>> {
    auto names = session_names();
    if (!names) return std::nullopt;
    return std::move(*names);
  };
  d.pane_list = ask_panes;
  d.close = close_live_tab;
  return d;
}

// A session that does not answer is noted and the others are still scanned. The key includes the
// session because separate servers may use the same ids, and the map's order becomes the order of
// `tabs`.
LiveTabScan live_tabs(const Doors& doors) {
  LiveTabScan scan;
  auto names = doors.sessions();
  if (!names) {
    scan.unreachable.push_back(kSessionListUnreadable);
    return scan;
  }
  std::map<Key, LiveTab> tabs;
  std::map<Key, Working> working;
  for (const auto& session : *names) {
    auto panes = doors.pane_list(session);
    if (!panes) {
      scan.unreachable.push_back(session);
      continue;
    }
    scan.probed.push_back(session);
    for (const auto& p : *panes) {
      scan.live_cwds.push_back(p.cwd);
      const Key key{session, p.squad_id, p.tab_id};
      Working& w = working[key];
      w.orphan_any = w.orphan_any || p.orphaned_worker;
      // A tab is disposable only when every pane in it is something nobody uses.
      const bool unclaimed_shell = p.shell_idle && !p.jiv_id;
      // One pane in use turns this false for good, whatever the pane order. An orphaned worker
      // beside a pristine shell leaves it true.
      w.disposable_all = w.disposable_all && (p.pristine_idle_shell || p.orphaned_worker || unclaimed_shell);
      if (!w.release && p.release) w.release = p.release;
      auto [it, fresh] = tabs.try_emplace(key);
      LiveTab& t = it->second;
      if (fresh) {
        t.session = session;
        t.squad_name = p.squad_name;
        t.tab_name = p.tab_name;
        t.squad_id = p.squad_id;
        t.tab_id = p.tab_id;
      }
      ++t.panes;
      t.pristine = t.pristine && p.pristine_idle_shell;
      t.idle_shells = t.idle_shells && unclaimed_shell;
    }
  }
  for (auto& [key, t] : tabs) {
    const Working& w = working[key];
    // Idle shells alone make a tab disposable but not orphaned: at least one orphaned worker is
    // needed. The release text is copied only here, so a tab still in use carries none.
    if (w.orphan_any && w.disposable_all) {
      t.orphaned = true;
      t.release = w.release;
    }
    scan.tabs.push_back(std::move(t));
  }
  return scan;
}

LiveTabScan live_tabs() { return live_tabs(server_doors()); }

// Only an absent workspace name falls back to the id, and an empty one is printed as it is. An
// empty tab name, however, counts as unnamed.
std::string live_tab_label(const LiveTab& tab) {
  const std::string workspace = tab.squad_name ? *tab.squad_name : "workspace " + std::to_string(tab.squad_id);
  const std::string head = tab.session + " / " + workspace + " / ";
  if (tab.tab_name && !tab.tab_name->empty())
    return head + "\u201c" + *tab.tab_name + "\u201d (tab " + std::to_string(tab.tab_id) + ")";
  return head + "tab " + std::to_string(tab.tab_id) + " (unnamed)";
}

TabPruneOutcome prune_live_tabs(const std::vector<LiveTab>& tabs, bool include_named, bool dry_run,
                                bool include_used_shells, const Doors& doors) {
  TabPruneOutcome o;
  std::map<std::pair<std::string, uint64_t>, uint64_t> remaining;
  // Counts all tabs up front, so the first one already knows its siblings. With three pristine
  // tabs 3, 4 and 5, `left` reads 3, 2 and 1: tabs 3 and 4 go and 5 stays.
  for (const auto& t : tabs) ++remaining[{t.session, t.squad_id}];
  for (const auto& t : tabs) {
    uint64_t& left = remaining[{t.session, t.squad_id}];
    if (t.squad_name && !t.squad_name->empty() && !include_named) {
      ++o.skipped_named;
      continue;
    }
    // The last tab of a workspace in a server holds the workspace open: never closed.
    if (left < 2) {
      ++o.kept;
      ++o.kept_last_in_squad;
      continue;
    }
    if (t.panes == 0) {
      ++o.kept;
      ++o.kept_zero_panes;
      continue;
    }
    // Only a confirmed or simulated close lowers `left`. If the first of three closes is refused,
    // `left` stays 3 and the other two may both go.
    const auto close = [&](uint64_t& closed_counter, uint64_t& would_counter) {
      if (dry_run) {
        ++o.would_close;
        ++would_counter;
        --left;
        return;
      }
      if (doors.close(t)) {
        ++o.closed;
        ++closed_counter;
        --left;
      } else {
        ++o.kept;
        ++o.kept_unreachable;
      }
    };
    // Takes the increments for pristine tabs, which have no counter of their own.
    uint64_t unused = 0;
    if (t.orphaned) {
      o.close_named.push_back(live_tab_label(t) + (t.release ? " (released: " + *t.release + ")" : std::string()));
      close(o.closed_orphaned, o.would_close_orphaned);
    } else if (t.pristine) {
      // A pristine tab closed for real is not worth naming; one a dry run would close is.
      if (dry_run) o.close_named.push_back(live_tab_label(t));
      close(unused, unused);
    } else if (t.idle_shells && include_used_shells) {
      ++o.used_shells;
      o.close_named.push_back(live_tab_label(t));
      close(o.closed_used_shells, o.would_close_used_shells);
    } else {
      // Idle shells are counted even when kept, so the outcome shows what the option would reach.
      if (t.idle_shells) ++o.used_shells;
      ++o.kept;
      ++o.kept_not_pristine;
    }
  }
  return o;
}

TabPruneOutcome prune_live_tabs_measuring_named(const std::vector<LiveTab>& tabs, bool include_named, bool dry_run,
                                                bool include_used_shells, const Doors& doors) {
  TabPruneOutcome o = prune_live_tabs(tabs, include_named, dry_run, include_used_shells, doors);
  if (dry_run && !include_named) {
    // This second pass is always dry and lends only its total. With three pristine tabs in a named
    // workspace and two in an unnamed one, the passes give 1 and 3, so 2 is reported.
    const TabPruneOutcome all = prune_live_tabs(tabs, true, true, include_used_shells, doors);
    o.named_would_close = all.would_close > o.would_close ? all.would_close - o.would_close : 0;
  }
  return o;
}

}  // namespace jiv::mux_cli::tab_prune
