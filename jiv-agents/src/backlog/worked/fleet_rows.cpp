// The fleet rows: the registry's agents and Claude's own roster merged into one
// list keyed by harness session, each attributed to a node by the first source
// that answers, with notes for whatever cannot be measured.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/worked/worked.h"
#include "backlog/worked/internal/json_at.h"
#include "base/text/text.h"
#include "drivers/claude/agents_listing.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::backlog::worked {

namespace fs = std::filesystem;
using json_text::Json;
using detail::member;
using detail::string_at;

namespace {

// A string of blanks still counts as a value here, unlike in nonblank_string.
std::optional<std::string> nonempty_string(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto s = v->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Blanks only decide whether there is a value; the string comes back untrimmed, and row_state
// trims it itself.
std::optional<std::string> nonblank_string(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (text::trim(s, text::Blanks::Unicode).empty()) return std::nullopt;
  return s;
}

// Changes A to Z only, whatever the locale, and leaves the bytes of multi-byte characters alone.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips double quotes first and single quotes second, each side on its own, so unmatched quotes
// go too. The order shows when they nest: "'ab-1'" becomes ab-1, while '"ab-1"' loses only its
// outer single quotes in one call.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// Git puts a .git file in a linked worktree and a .git directory in a main checkout. The
// error_code overload keeps an unreadable path from throwing; it simply reads as false.
bool is_linked_worktree(const std::string& cwd) {
  if (cwd.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(cwd) / ".git", ec);
}

// The worktree test comes first, so a state file lying in a main checkout does not attribute its
// sessions to a node.
std::optional<std::string> worktree_node(const std::string& cwd) {
  if (!is_linked_worktree(cwd)) return std::nullopt;
  return node_id_from_worktree(cwd);
}

// The ledger is read at most once per fleet reading, when a row first needs it.
struct LazyLedger {
  // Unset means not read yet. A ledger that was missing or empty is stored as an empty map, so it
  // is not read again for each row.
  std::optional<std::map<std::string, std::string>> map;
  std::optional<std::string> node_of(const std::string& session) {
    if (!map) map = ledger_nodes_map();
    auto it = map->find(session);
    if (it == map->end()) return std::nullopt;
    return it->second;
  }
};

// Any id that is not a non-empty string makes the agent one without a session, which fleet_rows
// can only note or count.
std::optional<std::string> roster_session_id(const Json& agent) {
  // `session_id` is read only when `sessionId` is absent: a null `sessionId` is no id.
  const Json* v = member(agent, "sessionId");
  if (!v) v = member(agent, "session_id");
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Wraps a registry status word as an object so that row_state can map it by the same table as
// roster rows.
Json status_only(std::string_view word) { return Json{{"status", std::string(word)}}; }

// Decides which rows of other harnesses pass C lists; a word outside this list, such as "stopped",
// drops the row without a note.
bool is_live_status_word(std::string_view w) {
  for (const char* s : {"spawning", "ready", "idle", "busy", "live", "restarting"})
    if (w == s) return true;
  return false;
}

}  // namespace

// Returns the mapped state and, when the mapping was not clean, a note. A blank "state" falls
// through to "status". " Busy " is trimmed and lowered to "busy" and gives "working" with no note;
// "Paused" gives "paused" with a note; no word at all gives an empty state with a note.
std::pair<std::string, std::optional<std::string>> row_state(const Json& object) {
  auto state = nonblank_string(object, "state");
  if (!state) state = nonblank_string(object, "status");
  if (!state) return {"", std::string("roster advisory: row carried no state under either alias, unmeasurable")};
  std::string s = ascii_lower(std::string(text::trim(*state, text::Blanks::Unicode)));
  // Words that map to themselves, such as "exited" or "killed", are listed so that they count as
  // known and raise no note.
  static const std::pair<const char*, const char*> kTable[] = {
      {"busy", "working"},      {"live", "working"},   {"spawning", "working"}, {"restarting", "working"},
      {"working", "working"},   {"ready", "idle"},     {"idle", "idle"},        {"failed", "done"},
      {"stopped", "done"},      {"done", "done"},      {"needs input", "blocked"}, {"blocked", "blocked"},
      {"exited", "exited"},     {"killed", "killed"},  {"completed", "completed"},
  };
  for (const auto& [from, to] : kTable)
    if (s == from) return {to, std::nullopt};
  std::string note = fmt::format("roster advisory: unmapped row state '{}', classified by name only", s);
  return {s, note};
}

// Gives no id for empty text and for nil, null or none in any letter case. Lowercasing serves that
// comparison only; the id keeps its own case.
std::optional<std::string> normalize_node_id(std::string_view text) {
  auto t = text::trim(text, text::Blanks::Unicode);
  std::string s = strip_quotes(t);
  // Trimmed a second time because the quotes may have enclosed blanks: " none " in quotes would
  // otherwise pass as an id.
  s = std::string(text::trim(s, text::Blanks::Unicode));
  if (s.empty()) return std::nullopt;
  auto lower = ascii_lower(s);
  if (lower == "nil" || lower == "null" || lower == "none") return std::nullopt;
  return s;
}

// The first line that starts with the key settles the answer, even when its value normalizes to no
// id; later lines are not tried. A file that cannot be opened or read gives no id.
std::optional<std::string> node_id_from_worktree(const std::string& dir) {
  std::ifstream in(fs::path(dir) / ".jiv" / "target-state.md", std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  constexpr std::string_view kPrefix = "graph_node_id:";
  std::string_view rest = body;
  while (true) {
    auto nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes the whole rest, so a key line without a
    // closing newline is still read.
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      std::string value = strip_quotes(text::trim(line.substr(kPrefix.size()), text::Blanks::Unicode));
      return normalize_node_id(text::trim(value, text::Blanks::Unicode));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Maps session ids to node ids. A missing, unparsable or oddly shaped ledger yields an empty map,
// never an error. The ledger path is worked out from this process's own directory, not from that
// of the row being attributed.
std::map<std::string, std::string> ledger_nodes_map() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  std::ifstream in(paths::ledger_path(cwd), std::ios::binary);
  if (!in) return out;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing with exceptions off returns a discarded value for bad JSON, which the next line turns
  // into an empty map.
  auto doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return out;
  const Json* entries = member(doc, "entries");
  if (!entries || !entries->is_array()) return out;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    const Json* g = member(e, "graph_node_id");
    if (!g || !g->is_string()) continue;
    auto node = normalize_node_id(g->get_ref<const std::string&>());
    if (!node) continue;
    const Json* sessions = member(e, "sessions");
    // A non-empty "sessions" array wins. An empty or wrongly typed one falls back to "session_id",
    // which may itself be a string or an array.
    const Json* value = (sessions && sessions->is_array() && !sessions->empty()) ? sessions : member(e, "session_id");
    if (!value) continue;
    auto enter = [&](const Json& v) {
      // Assignment lets a later ledger entry take over a session that an earlier one named.
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) out[v.get<std::string>()] = *node;
    };
    if (value->is_array()) {
      for (const auto& v : *value) enter(v);
    } else {
      enter(*value);
    }
  }
  return out;
}

// Builds the list in three passes: the registry's Claude rows, then roster agents the registry
// lacks, then live rows of other harnesses. Sources that cannot be read shorten the list but do
// not stop it. Notes start with the roster's own and end with the counts and the state notes.
Fleet fleet_rows() {
  Fleet fleet;
  auto& notes = fleet.notes;
  // A set, so many rows with the same unmapped word leave one note. They are added at the end, in
  // sorted order.
  std::set<std::string> state_notes;
  auto state_of = [&](const Json& object) {
    auto [state, note] = row_state(object);
    if (note) state_notes.insert(*note);
    return state;
  };

  auto [roster, roster_notes] = claude_roster::read_all_agents_raw();
  notes = roster_notes;

  // Stays unset when the file cannot be read or decoded. Passes A and C then add nothing, and pass
  // B rests on the roster alone.
  std::optional<state::Registry> registry;
  {
    auto path = paths::AgentsHome::from_env().registry_json();
    if (auto doc = registry_store::read(path)) {
      if (auto decoded = state::decode_registry_value(path, std::move(*doc))) registry = std::move(decoded->registry);
    }
  }
  LazyLedger ledger;

  // Claude registry rows by session key, byte order; a later row replaces an earlier one.
  std::map<std::string, const state::RegistryEntry*> claude_rows;
  if (registry) {
    for (const auto& row : registry->agents) {
      // A row with no harness at all is unequal to "claude" here, so it is skipped and left for
      // pass C.
      if (row.harness != std::optional<std::string>("claude")) continue;
      std::optional<std::string> key;
      if (row.harness_session_id && !row.harness_session_id->empty())
        key = row.harness_session_id;
      else if (row.cc_session_id && !row.cc_session_id->empty())
        key = row.cc_session_id;
      if (key)
        claude_rows[*key] = &row;
      else
        notes.push_back(fmt::format("roster advisory: unmeasurable-row: harness=claude name={} (no session id)", row.name));
    }
  }

  std::map<std::string, const Json*> roster_by_session;
  for (const auto& agent : roster)
    if (auto sid = roster_session_id(agent)) roster_by_session.emplace(*sid, &agent);

  // Pass A: the registry's Claude rows.
  for (const auto& [key, row] : claude_rows) {
    FleetRow f;
    f.session = key;
    f.harness = "claude";
    auto in_roster = roster_by_session.find(key);
    const Json* agent = in_roster == roster_by_session.end() ? nullptr : in_roster->second;
    // The roster's state wins over the registry's status whenever the session is in both; the
    // directory below follows the same preference.
    f.state = agent ? state_of(*agent) : state_of(status_only(state::status_word(row->status)));
    if (agent)
      if (auto c = nonempty_string(*agent, "cwd")) f.cwd = *c;
    if (f.cwd.empty()) f.cwd = row->cwd;
    // Sources are tried in order: the node the registry records, the state file of the linked
    // worktree, then the ledger. The ledger comes last, so it is read only if a row gets this far.
    if (row->node && !row->node->empty())
      f.node = row->node;
    else if (auto w = worktree_node(f.cwd))
      f.node = w;
    else
      f.node = ledger.node_of(key);
    f.name = row->name.empty() ? key : row->name;
    if (row->stop && !row->stop->at.empty()) f.stopped_at = row->stop->at;
    fleet.rows.push_back(std::move(f));
  }

  // Pass B: roster agents the registry does not hold.
  std::size_t roster_unmeasured = 0;
  for (const auto& agent : roster) {
    auto sid = roster_session_id(agent);
    if (sid) {
      // Pass A has already listed this session, so a second row would count it twice.
      if (claude_rows.count(*sid)) continue;
      // Without a registry, being absent from it says nothing, so the note is left out.
      if (registry)
        notes.push_back(fmt::format(
            "roster advisory: vendor-only row: session {} is listed by claude agents but absent from the jiv registry",
            *sid));
      FleetRow f;
      f.session = *sid;
      f.harness = "claude";
      f.state = state_of(agent);
      f.name = nonempty_string(agent, "name").value_or(*sid);
      f.cwd = nonempty_string(agent, "cwd").value_or("");
      if (auto w = worktree_node(f.cwd))
        f.node = w;
      else
        f.node = ledger.node_of(*sid);
      fleet.rows.push_back(std::move(f));
      continue;
    }
    const Json* c = member(agent, "cwd");
    std::string cwd = c && c->is_string() ? c->get<std::string>() : "";
    const Json* n = member(agent, "name");
    std::string name = n && n->is_string() ? n->get<std::string>() : "unknown";
    // With no session id there is no key for a row. If the worktree names a node, the agent gets a
    // note of its own; otherwise it only adds to the count.
    std::optional<std::string> node = cwd.empty() ? std::nullopt : worktree_node(cwd);
    if (node)
      notes.push_back(fmt::format("roster advisory: unmeasurable-row: harness=claude node={} name={}", *node, name));
    else
      ++roster_unmeasured;
  }

  // Pass C: live registry rows of other harnesses.
  std::size_t other_unmeasured = 0;
  if (registry) {
    std::set<std::string> seen;
    for (const auto& row : registry->agents) {
      if (row.harness == std::optional<std::string>("claude")) continue;
      if (!is_live_status_word(state::status_word(row.status))) continue;
      // The harness's session id is preferred, then the row's own, then the short id. Only a row
      // lacking all three is unmeasurable.
      std::string sid;
      if (row.harness_session_id && !row.harness_session_id->empty())
        sid = *row.harness_session_id;
      else if (row.session_id && !row.session_id->empty())
        sid = *row.session_id;
      else
        sid = row.short_id;
      std::string name = row.name.empty() ? "unknown" : row.name;
      bool has_node = row.node && !row.node->empty();
      if (sid.empty()) {
        if (has_node)
          notes.push_back(fmt::format("roster advisory: unmeasurable-row: harness={} node={} name={}",
                                      row.harness.value_or("unknown"), *row.node, name));
        else
          ++other_unmeasured;
        continue;
      }
      // The first live row for a session is kept here, whereas among Claude registry rows the last
      // one is.
      if (!seen.insert(sid).second) continue;
      FleetRow f;
      f.session = sid;
      f.name = name;
      f.state = state_of(status_only(state::status_word(row.status)));
      f.cwd = row.cwd;
      // Rows with a missing or empty harness also reach this pass, and they are labelled "claude".
      f.harness = row.harness && !row.harness->empty() ? *row.harness : "claude";
      // This pass takes a node from the registry row alone and consults neither the worktree nor
      // the ledger.
      if (has_node) f.node = row.node;
      if (row.pid) f.pid = static_cast<std::int32_t>(*row.pid);
      // The process and pane details are filled in by this pass only; rows from passes A and B
      // leave them unset.
      f.pid_start_time = row.pid_start_time;
      if (row.mux) f.mux = std::make_pair(row.mux->session, row.mux->pane_id);
      fleet.rows.push_back(std::move(f));
    }
  }

  if (roster_unmeasured)
    notes.push_back(fmt::format("{} row(s) carried no session id, unmeasurable, skipped", roster_unmeasured));
  if (other_unmeasured)
    notes.push_back(fmt::format("{} non-claude row(s) carried no session id, unmeasurable, skipped", other_unmeasured));
  notes.insert(notes.end(), state_notes.begin(), state_notes.end());
  return fleet;
}

}  // namespace jiv::backlog::worked
