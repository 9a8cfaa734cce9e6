/*
 * Joins registry rows with the Claude worker roster, and updates tracked external agents from what
 * Claude reports. Roster text becomes workers, which merge_rows matches to rows by the part of an
 * id before its first dash: a match can revive an exited row, an unmatched worker becomes an
 * external row, and a related session run by a worker becomes a child row. Separately,
 * observe_externals and parse_claude_agents each produce a map of observed states in the form
 * reconcile_external takes. There, no map means nothing is known, while an id absent from a map
 * means that agent is gone.
 */
#include "mux/rows/merge.h"

#include <unordered_map>
#include <unordered_set>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/agents_listing.h"
#include "mux/rows/accounts.h"
#include "mux/rows/node_ids.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;
using Json = json_text::Json;
using squad_store::ExternalLifecycle;
using squad_store::ExternalState;

namespace {

// "1a2b3c4d-99" gives "1a2b3c4d"; without a dash the whole text is kept, and a leading dash gives
// an empty view. The view points into the caller's text, which must outlive it.
std::string_view dash_cut(std::string_view s) { return s.substr(0, s.find('-')); }

// A missing key, a value of another type and an empty text all count as absent.
std::optional<std::string> nonempty_member(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into `o` and is good only while that document lives.
const Json* object_member(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

bool string_is(const Json& o, std::string_view key, std::initializer_list<std::string_view> words) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  for (auto w : words)
    if (it->get_ref<const std::string&>() == w) return true;
  return false;
}

}  // namespace

// The variable names the daemon directory itself; without it and without HOME the path is relative
// to the working directory.
fs::path roster_path() {
  if (auto dir = env::var("JIV_CLAUDE_DAEMON_DIR")) return fs::path(*dir) / "roster.json";
  auto home = env::var("HOME");
  return fs::path(home ? *home : ".") / ".claude" / "daemon" / "roster.json";
}

// None means the text tells nothing about the workers; an empty list means it listed some and all
// were set aside as spare or finished.
std::optional<std::vector<RosterWorker>> parse_roster(std::string_view text) {
  auto doc = json_text::parse(text);
  if (!doc) return std::nullopt;
  // These point into `doc`, so they must not outlast it.
  std::vector<const Json*> objects;
  bool list_form = doc->is_array();
  if (list_form) {
    for (const auto& w : *doc) objects.push_back(&w);
  } else if (const Json* workers = doc->is_object() ? object_member(*doc, "workers") : nullptr) {
    // In the object form only the values are used; the keys under "workers" are ignored.
    for (const auto& w : *workers) objects.push_back(&w);
  } else {
    return std::nullopt;
  }
  std::vector<RosterWorker> out;
  // Counts entries left out for a known reason, as opposed to those skipped as malformed; the last
  // check needs the difference.
  size_t dropped = 0;
  for (const Json* w : objects) {
    if (!w->is_object()) continue;
    const Json* dispatch = object_member(*w, "dispatch");
    if (dispatch && string_is(*dispatch, "source", {"spare"})) {
      ++dropped;
      continue;
    }
    if (string_is(*w, "state", {"done", "failed", "stopped"})) {
      ++dropped;
      continue;
    }
    auto session = nonempty_member(*w, "sessionId");
    // Not counted as dropped: an entry without a session id is no evidence that the roster was
    // understood.
    if (!session) continue;
    RosterWorker r;
    r.id = std::string(dash_cut(*session));
    // Only the list form may bring its own id, which is kept whole. One that starts with a dash is
    // passed over for the cut session id.
    if (list_form)
      if (auto own = nonempty_member(*w, "id"); own && !own->starts_with("-")) r.id = *own;
    // A session id that begins with a dash is cut to nothing.
    if (r.id.empty()) continue;
    // The name comes from the worker, else from its dispatch seed, else it is made from the id, as
    // in "cc-1a2b3c4d".
    if (auto name = nonempty_member(*w, "name")) {
      r.name = *name;
    } else if (const Json* seed = dispatch ? object_member(*dispatch, "seed") : nullptr) {
      r.name = nonempty_member(*seed, "name").value_or("");
    }
    if (r.name.empty()) r.name = "cc-" + r.id;
    if (auto cwd = w->find("cwd"); cwd != w->end() && cwd->is_string()) r.cwd = cwd->get<std::string>();
    out.push_back(std::move(r));
  }
  // [{"state":"done"}] gives an empty list, while [] and [{}] give none.
  if (out.empty() && dropped == 0) return std::nullopt;
  return out;
}

std::optional<std::string> registered_name_for(std::string_view id, const std::optional<fs::path>& account_dir) {
  // A roster lists a machine's Claude workers: a few hundred bytes each.
  constexpr size_t kRosterCap = 16 * 1024 * 1024;
  fs::path path = account_dir ? *account_dir / "daemon" / "roster.json" : roster_path();
  auto text = safe_read::read_regular(path, kRosterCap);
  if (!text) return std::nullopt;
  auto workers = parse_roster(*text);
  if (!workers) return std::nullopt;
  // The id must match whole here, without the dash cut that merge_rows applies, and the first
  // match wins.
  for (const auto& w : *workers)
    if (w.id == id) return w.name;
  return std::nullopt;
}

std::vector<RegistryAgent> merge_rows(std::vector<RegistryAgent> rows, const std::vector<RosterWorker>& roster) {
  // Keys and values point into `roster`, which outlives the map. When two workers share a cut id,
  // the later one's account is used.
  std::unordered_map<std::string_view, const std::optional<std::string>*> account_of;
  for (const auto& w : roster) account_of[dash_cut(w.id)] = &w.account;
  std::unordered_set<std::string_view> seen;
  for (auto& r : rows) {
    if (!r.attach_id) continue;
    auto cut = dash_cut(*r.attach_id);
    seen.insert(cut);
    auto hit = account_of.find(cut);
    if (hit == account_of.end()) continue;
    // A worker without an account leaves the row's own account in place.
    if (*hit->second) r.account = *hit->second;
    // The roster still lists this worker, so the exit is overruled, and the state, its reason and
    // the answerable mark are cleared because they described the ended run.
    if (r.exited) {
      r.exited = false;
      r.roster_live = true;
      r.state.reset();
      r.state_reason.reset();
      r.answerable.reset();
    }
  }
  std::vector<RegistryAgent> external;
  for (const auto& w : roster) {
    // A registry row already stands for this worker.
    if (seen.contains(dash_cut(w.id))) continue;
    RegistryAgent e;
    e.name = w.name;
    e.cwd = w.cwd;
    e.harness = "claude";
    e.attach_id = w.id;
    e.external = true;
    e.account = w.account;
    e.roster_live = true;
    e.liveness = Liveness::Alive;
    external.push_back(std::move(e));
  }
  // Collected apart, because appending to `rows` while looping over it could move the elements and
  // leave `r` dangling.
  std::vector<RegistryAgent> children;
  if (!roster.empty())
    for (const auto& r : rows) {
      if (!r.related_session_id) continue;
      const std::string& related = *r.related_session_id;
      bool listed = false;
      // A related session that already has a row, by session id or attach id, needs no child; here
      // ids are compared whole.
      for (const auto& other : rows)
        if (other.harness_session_id == related || other.attach_id == related) {
          listed = true;
          break;
        }
      if (listed) continue;
      const RosterWorker* worker = nullptr;
      // The worker is matched by cut id, since a roster id is often just the first part of the
      // session id.
      for (const auto& w : roster)
        if (dash_cut(w.id) == dash_cut(related)) {
          worker = &w;
          break;
        }
      if (!worker) continue;
      RegistryAgent c;
      c.name = r.name;
      c.cwd = r.cwd;
      c.harness = r.harness;
      c.model = r.model;
      c.route = r.route;
      c.account = r.account;
      c.harness_title = r.harness_title;
      // The child is the related session itself, so it takes that id as its own and names the
      // row's session as its parent.
      c.harness_session_id = related;
      c.claude_session_uuid = related;
      c.attach_id = worker->id;
      c.spawned_by_session = r.harness_session_id;
      c.lineage_kind = "child";
      c.liveness = Liveness::Alive;
      children.push_back(std::move(c));
    }
  // `seen` views the rows' own texts: it is not used past this point, where they move.
  rows.reserve(rows.size() + children.size() + external.size());
  for (auto& c : children) rows.push_back(std::move(c));
  for (auto& e : external) rows.push_back(std::move(e));
  spawned_by_name::derive_spawned_by_name(rows);
  // Stable, so rows that share a name keep their relative order from before the sort.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RegistryAgent& a, const RegistryAgent& b) { return a.name < b.name; });
  return rows;
}

namespace {

// An absent state equals none of the words and so ends as Unknown.
ObservedExternal observed_of(const std::optional<std::string>& state) {
  if (state == "working" || state == "blocked") return ObservedExternal::Live;
  if (state == "done" || state == "failed" || state == "stopped") return ObservedExternal::Ended;
  return ObservedExternal::Unknown;
}

}  // namespace

std::optional<std::map<std::string, ObservedExternal>> parse_claude_agents(std::string_view text,
                                                                           const std::set<std::string>& wanted) {
  auto doc = json_text::parse(text::trim(text));
  if (!doc) return std::nullopt;
  // The listing is an array of agents; the Claude builds this system drives wrap it
  // as {"agents": [...]} and name the attach id "short_id".
  const Json* list = &*doc;
  if (doc->is_object()) {
    auto agents = doc->find("agents");
    if (agents == doc->end()) return std::nullopt;
    list = &*agents;
  }
  if (!list->is_array()) return std::nullopt;
  // One malformed entry voids the whole listing: in a partial one a running agent would look
  // absent, and reconcile_external would drop its entry.
  for (const auto& o : *list)
    if (!o.is_object()) return std::nullopt;
  std::map<std::string, ObservedExternal> out;
  for (const auto& o : *list) {
    auto id = o.find("id");
    // "short_id" is consulted only when "id" is missing, not when it has the wrong type.
    if (id == o.end()) id = o.find("short_id");
    if (id == o.end() || !id->is_string() || !wanted.contains(id->get_ref<const std::string&>())) continue;
    std::optional<std::string> state;
    if (auto st = o.find("state"); st != o.end() && st->is_string()) state = st->get<std::string>();
    out[id->get<std::string>()] = observed_of(state);
  }
  return out;
}

std::optional<std::map<std::string, ObservedExternal>> observe_externals(const std::set<std::string>& wanted) {
  // The empty entry stands for the default configuration, read ahead of the isolated accounts.
  std::vector<std::optional<fs::path>> configs{std::nullopt};
  for (auto& [id, dir] : isolated_account_dirs()) configs.emplace_back(std::move(dir));
  std::map<std::string, ObservedExternal> out;
  for (const auto& config : configs) {
    auto snap = claude_roster::read_all_agents_in(config);
    // One unreadable account voids the whole answer, for the same reason: its agents would seem to
    // be gone.
    if (snap.unknown) return std::nullopt;
    for (const auto& row : snap.rows)
      if (wanted.contains(row.short_id)) out[row.short_id] = observed_of(row.state);
  }
  return out;
}

std::pair<std::vector<ExternalLifecycle>, std::vector<std::string>> reconcile_external(
    std::vector<ExternalLifecycle> entries, const std::optional<std::map<std::string, ObservedExternal>>& observed) {
  std::vector<ExternalLifecycle> kept;
  std::vector<std::string> notes;
  // An entry already unknown returns early, so repeated passes do not repeat the note.
  auto unknown = [&](ExternalLifecycle& e) {
    if (e.state == ExternalState::unknown) return;
    e.state = ExternalState::unknown;
    notes.push_back(e.name + ": external state unknown - retry stop");
  };
  auto stopped = [](ExternalLifecycle& e) {
    e.state = ExternalState::stopped;
    e.reason.reset();
  };
  for (auto& e : entries) {
    if (!observed) {
      unknown(e);
      kept.push_back(std::move(e));
      continue;
    }
    auto it = observed->find(e.attach_id);
    // The agent is no longer listed, so its entry is dropped; a note is left only when a stop or
    // removal was under way.
    if (it == observed->end()) {
      if (e.state == ExternalState::stopping || e.state == ExternalState::removing)
        notes.push_back(e.name + ": removed");
      continue;
    }
    switch (it->second) {
      case ObservedExternal::Live:
        // A stopped agent that is live again loses its entry without a note. This `continue`
        // belongs to the loop, so it also skips the push below.
        if (e.state == ExternalState::stopped) continue;
        // A removal that finds the agent live becomes unknown; any other remaining state becomes a
        // failed stop.
        if (e.state == ExternalState::removing) {
          unknown(e);
        } else {
          e.state = ExternalState::failed;
          notes.push_back(e.name + ": stop failed - retry");
        }
        break;
      case ObservedExternal::Ended:
        // Both notes depend on the old state, so they must come before stopped() overwrites it. An
        // agent still listed after a removal began was not removed, and its entry goes back to
        // stopped.
        if (e.state == ExternalState::stopping) notes.push_back(e.name + ": stopped");
        if (e.state == ExternalState::removing) notes.push_back(e.name + ": remove interrupted - retry");
        stopped(e);
        break;
      case ObservedExternal::Unknown:
        unknown(e);
        break;
    }
    kept.push_back(std::move(e));
  }
  return {std::move(kept), std::move(notes)};
}

}  // namespace jiv::agents_view
