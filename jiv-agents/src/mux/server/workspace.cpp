/*
 * Keeps the in-memory list of workspaces and their tabs consistent as tabs are selected, moved and
 * removed, and names workspaces by repository root. Lookups scan in order and hand back a
 * workspace id with a tab position, which holds only until the tabs change. Removals go through
 * two private helpers: one repairs the active tab position, the other drops an emptied workspace
 * and picks the next active one. Session state has no lock here; only the directory-to-root cache
 * is guarded by a mutex.
 */
#include "mux/server/workspace.h"

#include <map>
#include <mutex>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::mux_server::squad {

namespace fs = std::filesystem;

// Turns each kind of selector into a zero-based position. Active gives 0 for an empty list too, so
// that answer alone does not prove a tab exists.
Result<size_t, std::string> Squad::resolve_tab(const proto::TabSel& sel) const {
  using K = proto::TabSel::Kind;
  switch (sel.kind) {
    case K::Active:
      return active_index();
    case K::Index:
      // Zero is turned away before the subtraction below. With 3 tabs, ordinal 3 gives index 2 and
      // ordinal 4 is refused.
      if (sel.number == 0) return Err(std::string("tab ordinal starts at 1"));
      if (sel.number > tabs.size()) return Err("no tab at ordinal " + std::to_string(sel.number));
      return static_cast<size_t>(sel.number - 1);
    case K::Id:
      for (size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].id == sel.number) return i;
      return Err("no tab with id " + std::to_string(sel.number));
    case K::Name: {
      std::optional<size_t> hit;
      for (size_t i = 0; i < tabs.size(); ++i) {
        if (!tabs[i].name || *tabs[i].name != sel.name) continue;
        // The scan runs on after the first hit so that a second tab of the same name refuses the
        // selection instead of silently picking one.
        if (hit) return Err("ambiguous tab name: " + sel.name);
        hit = i;
      }
      if (!hit) return Err("no tab named " + sel.name);
      return *hit;
    }
    case K::New:
      break;
  }
  return Err(std::string("cannot select the 'new' tab of an existing set"));
}

std::optional<size_t> Squad::owning_origin_len(std::string_view path) const {
  std::optional<size_t> best;
  for (const auto& o : origins) {
    // The character after the prefix must be a slash: origin "/a/b" owns "/a/b/c" but not "/a/bc".
    // The size test comes first so that the index stays inside the path.
    const bool owns = path == o || (path.size() > o.size() && path.substr(0, o.size()) == o && path[o.size()] == '/');
    // With origins "/a" and "/a/b", the path "/a/b/c" gives 4, the more specific owner.
    if (owns && (!best || o.size() > *best)) best = o.size();
  }
  return best;
}

std::string Squad::tab_label(size_t index) const {
  if (index >= tabs.size()) return "-";
  if (tabs[index].name) return *tabs[index].name;
  return "\u00b7" + std::to_string(index + 1);
}

size_t Squad::active_index() const {
  if (tabs.empty()) return 0;
  // The stored index may lie past the end: a stored 5 with 3 tabs reads as 2. The empty case
  // returns earlier because size() - 1 would wrap.
  return std::min(active_tab, tabs.size() - 1);
}

size_t Squad::pane_count() const {
  size_t n = 0;
  for (const auto& t : tabs) n += tree::leaves(t.root).size();
  return n;
}

std::vector<TabInfo> tab_ls(const Squad& squad) {
  std::vector<TabInfo> out;
  out.reserve(squad.tabs.size());
  for (size_t i = 0; i < squad.tabs.size(); ++i) {
    const auto& t = squad.tabs[i];
    out.push_back(TabInfo{t.id, t.name, i == squad.active_index(), tree::leaves(t.root)});
  }
  return out;
}

std::optional<std::pair<uint64_t, size_t>> Session::find_tab(uint64_t tab_id) const {
  for (const auto& s : squads)
    for (size_t i = 0; i < s.tabs.size(); ++i)
      if (s.tabs[i].id == tab_id) return std::pair{s.id, i};
  return std::nullopt;
}

std::optional<std::pair<uint64_t, size_t>> Session::find_pane(uint64_t pane) const {
  std::vector<tree::PaneId> leaves;
  for (const auto& s : squads)
    for (size_t i = 0; i < s.tabs.size(); ++i) {
      // The buffer is shared by the walks to save allocations and emptied before each, so that
      // only this tab's panes are compared.
      leaves.clear();
      tree::leaves_walk(s.tabs[i].root, leaves);
      for (auto p : leaves)
        if (p == pane) return std::pair{s.id, i};
    }
  return std::nullopt;
}

void Session::add_squad(uint64_t id, std::vector<std::string> origins, std::optional<std::string> name,
                        tree::Tab first) {
  // Must read the id before `first` is moved from below. Taking the maximum keeps the mark from
  // going back when a tab with an older id is added.
  tab_mark = std::max(tab_mark, first.id);
  Squad s;
  s.origins = std::move(origins);
  s.tabs.push_back(std::move(first));
  s.name = std::move(name);
  s.id = id;
  squads.push_back(std::move(s));
  active = id;
}

// The pointer goes into the vector of workspaces, so adding or dropping a workspace invalidates
// it.
Squad* Session::squad(uint64_t id) {
  for (auto& s : squads)
    if (s.id == id) return &s;
  return nullptr;
}

const Squad* Session::squad(uint64_t id) const {
  for (const auto& s : squads)
    if (s.id == id) return &s;
  return nullptr;
}

namespace {

// The active index after the tab at `removed` left a workspace that still has tabs.
void fix_active(Squad& s, size_t removed) {
  // Runs after the erase and needs at least one tab left, or size() - 1 would wrap. With 4 tabs
  // and 1 active, removing 0 gives 0; removing 1 keeps 1, now the next tab; removing 3 changes
  // nothing.
  if (s.active_tab >= s.tabs.size())
    s.active_tab = s.tabs.size() - 1;
  else if (removed < s.active_tab)
    --s.active_tab;
}

// Removes an emptied workspace; the first remaining one becomes active when it was.
void drop_squad(Session& session, uint64_t id) {
  std::erase_if(session.squads, [&](const Squad& s) { return s.id == id; });
  if (session.squads.empty())
    session.active.reset();
  else if (session.active == id)
    session.active = session.squads.front().id;
}

}  // namespace

// The three refusals come before the first change, so a refused move leaves the session as it was.
// The tab goes to the end of the destination, whose own active tab stays.
Result<bool, std::string> Session::move_tab(uint64_t tab_id, uint64_t dest) {
  auto at = find_tab(tab_id);
  if (!at) return Err(std::string("no such tab"));
  Squad* to = squad(dest);
  if (!to) return Err(std::string("no such workspace"));
  if (at->first == dest) return Err(std::string("already there"));
  Squad* from = squad(at->first);
  // Both pointers stay valid through the move because only the tab lists change; the list of
  // workspaces shrinks last, in drop_squad.
  tree::Tab tab = std::move(from->tabs[at->second]);
  from->tabs.erase(from->tabs.begin() + static_cast<std::ptrdiff_t>(at->second));
  if (!from->tabs.empty()) fix_active(*from, at->second);
  to->tabs.push_back(std::move(tab));
  if (!from->tabs.empty()) return false;
  drop_squad(*this, at->first);
  return true;
}

TabRemoval Session::remove_tab(uint64_t squad_id, size_t index) {
  Squad* s = squad(squad_id);
  // An unknown workspace or index also answers Kept, since nothing was removed.
  if (!s || index >= s->tabs.size()) return TabRemoval::Kept;
  s->tabs.erase(s->tabs.begin() + static_cast<std::ptrdiff_t>(index));
  if (!s->tabs.empty()) {
    fix_active(*s, index);
    return TabRemoval::Kept;
  }
  drop_squad(*this, squad_id);
  return squads.empty() ? TabRemoval::LastSquadRemoved : TabRemoval::SquadRemoved;
}

std::vector<RetiredTab> retired_tab_labels(const Session& session) {
  std::vector<RetiredTab> out;
  for (const auto& s : session.squads)
    for (const auto& t : s.tabs) {
      // An unnamed tab is labelled by its lasting id, not by the ordinal that tab_label shows.
      std::string label = t.name ? *t.name : "tab " + std::to_string(t.id);
      if (s.name) label = *s.name + "/" + label;
      out.push_back({s.id, t.id, std::move(label)});
    }
  return out;
}

// "/src/app/.git" gives "/src/app" and "/.git" gives "/". A bare repository such as "/srv/app.git"
// keeps its whole path, because its last part is not exactly ".git".
std::string root_from_common_dir(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  if (slash != std::string_view::npos && text.substr(slash + 1) == ".git")
    return slash == 0 ? std::string("/") : std::string(text.substr(0, slash));
  return std::string(text);
}

// A missing directory, a timeout, a failing git or empty output falls back to the directory
// itself, so the caller gets a usable key without error handling.
std::string resolve_key(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return dir;
  bounded_cmd::Command cmd("git", {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  cmd.cwd = dir;
  auto r = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!r || r->timed_out || !r->success()) return dir;
  const auto out = text::trim(r->out);
  if (out.empty()) return dir;
  return root_from_common_dir(out);
}

namespace {
std::mutex resolver_mu;
std::map<std::string, std::string>& resolver() {
  static std::map<std::string, std::string> cache;
  return cache;
}
}  // namespace

std::optional<std::string> cached_key(const std::string& dir) {
  std::lock_guard lock(resolver_mu);
  auto it = resolver().find(dir);
  if (it == resolver().end()) return std::nullopt;
  return it->second;
}

std::string resolve_key_cached(const std::string& dir) {
  if (auto hit = cached_key(dir)) return *hit;
  // Git runs outside the lock so that other lookups need not wait for it. Two threads may miss
  // together and both resolve; emplace keeps the first entry and both return it. A fallback answer
  // is cached just like a real root.
  std::string root = resolve_key(dir);
  std::lock_guard lock(resolver_mu);
  return resolver().emplace(dir, std::move(root)).first->second;
}

// "/x/one/app" and "/y/two/app" become "one/app" and "two/app", while "/z/web/" becomes "web".
// Only one parent level is added, so names can still coincide.
std::vector<std::string> display_names(const std::vector<std::string>& paths) {
  std::vector<std::string> trimmed, bases;
  for (const auto& p : paths) {
    std::string_view t = p;
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    const auto slash = t.rfind('/');
    trimmed.emplace_back(t);
    bases.emplace_back(slash == std::string_view::npos ? t : t.substr(slash + 1));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    bool shared = false;
    for (size_t j = 0; j < paths.size() && !shared; ++j) shared = j != i && bases[j] == bases[i];
    const auto slash = trimmed[i].rfind('/');
    if (shared && slash != std::string::npos) {
      std::string_view before = std::string_view(trimmed[i]).substr(0, slash);
      const auto up = before.rfind('/');
      std::string_view parent = up == std::string_view::npos ? before : before.substr(up + 1);
      // A path directly under the root, such as "/app", has no parent name and keeps its bare base
      // name even when shared.
      if (!parent.empty()) {
        out.push_back(std::string(parent) + "/" + bases[i]);
        continue;
      }
    }
    out.push_back(bases[i]);
  }
  return out;
}

}  // namespace jiv::mux_server::squad
