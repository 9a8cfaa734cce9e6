/*
 * Picks rows out of an in-memory registry for the spawn gate, retirement, restart, session and
 * board features, and shapes them as names, JSON or row pointers. Some selections feed others:
 * provider rows go on to the watch and worker lookups, live rows to the blueprint and then the
 * territory filter, and the names removed by a retirement commit to the closed session ids.
 * Results made of row pointers borrow from the caller's vector, so they must be used before it is
 * resized, reordered or destroyed.
 */
#include "registry/select/row_select.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "registry/identity/identity.h"
#include "registry/identity/naming.h"
#include "registry/state/validate.h"

namespace jiv::row_select {
namespace {

using state::AgentStatus;
using state::effective_harness;

bool active(const RegistryEntry& r) { return state::is_live(r.status); }

// The substr call clamps at the end of the text, so a text shorter than the prefix compares
// unequal rather than reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string truth_handle(const RegistryEntry& row) {
  // An empty harness session id falls through to the next handle here, whereas session_key returns
  // it as it is.
  if (row.harness_session_id && !row.harness_session_id->empty()) return *row.harness_session_id;
  if (!row.short_id.empty()) return row.short_id;
  return row.name;
}

std::optional<std::string> session_key(const RegistryEntry& row) {
  if (row.harness_session_id) return row.harness_session_id;
  return row.session_id;
}

bool is_terminal_status(AgentStatus s) {
  return s == AgentStatus::Failed || s == AgentStatus::Exited || s == AgentStatus::PermanentDead;
}

// ---------------------------------------------------------------------------

RowRefs active_rows(const Rows& rows) {
  RowRefs out;
  for (const auto& r : rows)
    if (active(r)) out.push_back(&r);
  return out;
}

RowRefs provider_rows(const Rows& rows, std::string_view provider) {
  RowRefs out;
  for (const auto& r : rows)
    if (active(r) && r.provider && *r.provider == provider) out.push_back(&r);
  return out;
}

std::map<std::string, std::string> watched_rows(const RowRefs& provider_rows,
                                                const std::map<std::string, std::string>& watched_ids) {
  std::map<std::string, std::string> out;
  for (const auto* r : provider_rows) {
    // A present but empty harness session id is looked up as it is, with no fallback.
    auto key = session_key(*r);
    if (!key) continue;
    auto it = watched_ids.find(*key);
    // The result is keyed by row name rather than by session, so two differently named rows that
    // share a session both appear.
    if (it != watched_ids.end()) out[r->name] = it->second;
  }
  return out;
}

NameSet claude_worker_candidates(const RowRefs& provider_rows) {
  NameSet out;
  // Presence of a pid is what counts, not its value: a row that holds pid 0 is still left out.
  for (const auto* r : provider_rows)
    if (!r->pid && effective_harness(*r) == "claude" && !r->short_id.empty()) out.insert(r->short_id);
  return out;
}

RowRefs blueprint_rows(const RowRefs& live_rows) {
  RowRefs out;
  for (const auto* r : live_rows) {
    auto parsed = naming::parse_dispatch_agent_name(std::string_view(r->name));
    // Names that do not parse as dispatch names are dropped without any signal to the caller.
    if (parsed && parsed->verb == "bp") out.push_back(r);
  }
  return out;
}

RowRefs territory_rows(const RowRefs& blueprint_rows, const NameSet& territory_nodes) {
  RowRefs out;
  for (const auto* r : blueprint_rows)
    if (r->node && territory_nodes.contains(*r->node)) out.push_back(r);
  return out;
}

std::vector<std::string> row_names(const RowRefs& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows) out.push_back(r->name);
  return out;
}

std::vector<std::string> slot_names(const RowRefs& live_rows, const std::vector<std::string>& reservation_names) {
  // Nothing is deduplicated, so a reservation that shares its name with a live row is listed
  // twice.
  auto out = row_names(live_rows);
  out.insert(out.end(), reservation_names.begin(), reservation_names.end());
  return out;
}

Json registry_spawns(const RowRefs& live_rows) {
  Json out = Json::array();
  for (const auto* r : live_rows) {
    // The ordered JSON type keeps insertion order, so the order of these assignments is the key
    // order in the output.
    Json o = Json::object();
    o["kind"] = "registry";
    o["name"] = r->name;
    o["node"] = opt_text(r->node);
    o["provider"] = opt_text(r->provider);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> providers_in_use(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (active(r) && r.provider && !r.provider->empty()) out.push_back(*r.provider);
  return out;
}

// ---------------------------------------------------------------------------

RowRefs retirement_candidates(const Rows& rows, const RetirementFacts& facts) {
  RowRefs out;
  if (!facts.has_graph_read) return out;
  for (const auto& r : rows) {
    // A lead (any row with a role level) is never retired by the sweep.
    if (r.role_level) continue;
    bool candidate = false;
    // The first test that holds decides, so the supplied callbacks run only for rows the earlier
    // tests leave open. A spawned row qualifies at once; a non-Claude row whose pid still runs is
    // settled by adopted_finished. Pid 0 is never probed, because kill with 0 addresses the
    // caller's process group instead of one process. A callback left empty counts as false.
    if (r.origin && *r.origin == "spawn")
      candidate = true;
    else if (r.pid && *r.pid > 0 && facts.pid_gone && facts.pid_gone(*r.pid))
      candidate = true;
    else if (effective_harness(r) == "claude")
      candidate = true;
    else
      candidate = facts.adopted_finished && facts.adopted_finished(r);
    if (candidate) out.push_back(&r);
  }
  return out;
}

const RegistryEntry* heir_of_cwd(const Rows& rows, std::string_view cwd, const NameSet& excluded) {
  const RegistryEntry* pick = nullptr;
  for (const auto& r : rows) {
    if (r.cwd != cwd || excluded.contains(r.name)) continue;
    // The strict comparison keeps the earlier row on a tie: with names "b", "a", "a" in that order
    // the second row is picked.
    if (!pick || r.name < pick->name) pick = &r;
  }
  return pick;
}

std::string heir_label(const RegistryEntry& row) { return row.short_id.empty() ? row.name : row.short_id; }

// The rows are taken by value so that survivors can be moved out; a caller that still needs the
// full list must pass a copy.
Removal commit_retirements(Rows rows, const std::map<std::string, std::string>& retire_created_at) {
  Removal out;
  for (auto& r : rows) {
    auto it = retire_created_at.find(r.name);
    // A row re-created under a retired name has another created_at and survives.
    if (it != retire_created_at.end() && it->second == r.created_at) {
      out.removed.insert(r.name);
      continue;
    }
    // The move has to come after the name and created_at checks, since it leaves the source row's
    // strings unspecified.
    out.remaining.push_back(std::move(r));
  }
  return out;
}

// Pass the rows as they were before the removal, because the remaining list no longer holds the
// rows whose ids are wanted.
NameSet closed_session_ids(const Rows& rows, const NameSet& removed) {
  NameSet out;
  for (const auto& r : rows) {
    if (!removed.contains(r.name) || !r.harness_session_id) continue;
    std::string id = identity::ascii_lower(identity::trim_white_space(*r.harness_session_id));
    // This check follows the trimming, so an id made only of white space is dropped too.
    if (!id.empty()) out.insert(std::move(id));
  }
  return out;
}

std::vector<std::string> probe_handles(const Rows& rows) {
  std::vector<std::string> out;
  // Handle i belongs to row i, which lets a caller pair probe results with rows by position.
  for (const auto& r : rows) out.push_back(truth_handle(r));
  return out;
}

NameSet roster_identities(const Rows& rows) {
  NameSet out;
  for (const auto& r : rows) {
    // An adopted row that has a role level stays in the roster.
    if (r.origin && *r.origin == "adopted" && !r.role_level) continue;
    out.insert(r.aliases.begin(), r.aliases.end());
    out.insert(r.name);
    out.insert(r.short_id);
    if (r.harness_session_id) out.insert(*r.harness_session_id);
  }
  return out;
}

const RegistryEntry* reap_row_of_target(const Rows& rows, std::string_view target) {
  // The four fields have no ranking among themselves: the first row that matches on any of them
  // wins, even if a later row matches by name.
  for (const auto& r : rows) {
    if (r.name == target || r.short_id == target || (r.harness_session_id && *r.harness_session_id == target) ||
        (r.session_id && *r.session_id == target))
      return &r;
  }
  const RegistryEntry* folded = nullptr;
  for (const auto& r : rows) {
    if (!identity::ascii_iequals(r.name, target)) continue;
    // For the target "Foo", rows "foo" and "FOO" are ambiguous and yield nothing, while two rows
    // both named "foo" yield the first.
    if (folded && folded->name != r.name) return nullptr;
    if (!folded) folded = &r;
  }
  return folded;
}

// ---------------------------------------------------------------------------

NameSet known_session_ids(const Rows& rows) {
  NameSet out;
  for (const auto& r : rows)
    for (const auto* v : {&r.session_id, &r.harness_session_id, &r.codex_session_id, &r.claude_session_uuid})
      if (*v && !(*v)->empty()) out.insert(**v);
  return out;
}

std::vector<std::string> first_truth_handles(const Rows& rows) {
  std::vector<std::string> out;
  NameSet seen;
  for (const auto& r : rows) {
    std::string h = truth_handle(r);
    // The set takes a copy of the handle, which leaves the string intact to be moved into the
    // list.
    if (seen.insert(h).second) out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> rows_still_working(const Rows& rows, const std::vector<std::string>& ignore) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (std::find(ignore.begin(), ignore.end(), r.name) != ignore.end()) continue;
    // Ready, idle and live rows do not count as working, nor do orphaned or ended ones.
    if (r.status == AgentStatus::Spawning || r.status == AgentStatus::Busy || r.status == AgentStatus::Restarting)
      out.push_back(r.name);
  }
  return out;
}

std::map<std::string, const RegistryEntry*> rows_by_session(const Rows& rows) {
  std::map<std::string, const RegistryEntry*> out;
  // A present but empty session id is a key like any other, so rows that have one share a single
  // entry.
  for (const auto& r : rows)
    if (r.harness_session_id) out[*r.harness_session_id] = &r;
  return out;
}

std::vector<ThreadRow> thread_rows(const Rows& rows) {
  std::vector<ThreadRow> out;
  for (const auto& r : rows) {
    // A busy or restarting thread is mid-turn; a restart leaves it alone.
    bool settled = r.status == AgentStatus::Spawning || r.status == AgentStatus::Ready ||
                   r.status == AgentStatus::Idle || r.status == AgentStatus::Live;
    // Either a session id or a keeper child pid is enough; a settled row with neither is left out.
    if (!settled || (!r.harness_session_id && !r.keeper_child_pid)) continue;
    out.push_back(ThreadRow{r.name, r.harness, r.harness_session_id, r.keeper_child_pid});
  }
  return out;
}

// ---------------------------------------------------------------------------

RowRefs lead_scope_rows(const Rows& rows, std::string_view lead_scope,
                        const std::function<bool(std::string_view, std::string_view)>& scopes_overlap,
                        const std::function<bool(const RegistryEntry&)>& finished) {
  RowRefs out;
  for (const auto& r : rows) {
    // The cheap status test comes first and the process verdict last. Both callbacks are called
    // without a check for emptiness, so they must be set, unlike the optional ones in
    // RetirementFacts.
    if (is_terminal_status(r.status)) continue;
    if (!r.role_scope || !scopes_overlap(*r.role_scope, lead_scope)) continue;
    // The verdict costs a look at the process; only orphaned rows need it.
    if (r.status == AgentStatus::Orphaned && finished(r)) continue;
    out.push_back(&r);
  }
  return out;
}

RowRefs rows_named(const Rows& rows, std::string_view name) {
  RowRefs out;
  for (const auto& r : rows)
    if (r.name == name) out.push_back(&r);
  return out;
}

OwnRows own_rows(const Rows& rows, std::string_view session_id) {
  OwnRows out;
  for (const auto& r : rows)
    if (r.harness_session_id && *r.harness_session_id == session_id) out.own.push_back(&r);
  // The leads are filtered from the rows just found, so they are a subset in the same order and
  // share the same pointers.
  for (const auto* r : out.own)
    if (r->role_level) out.own_leads.push_back(r);
  return out;
}

// The harness compared is the effective one, not the stored field. The pointers allow edits in
// place, so finish with them before adding or removing rows.
std::vector<RegistryEntry*> rows_to_rebind(Rows& rows, std::string_view harness, std::string_view session_id) {
  std::vector<RegistryEntry*> out;
  for (auto& r : rows)
    if (effective_harness(r) == harness && r.harness_session_id && *r.harness_session_id == session_id)
      out.push_back(&r);
  return out;
}

void remove_named(Rows& rows, std::string_view name) {
  // Erasing shifts the later rows down, which invalidates row pointers and indexes taken earlier.
  std::erase_if(rows, [name](const RegistryEntry& r) { return r.name == name; });
}

std::vector<std::string> text_members(const Json& object, const std::vector<std::string_view>& keys) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto k : keys) {
    auto it = object.find(std::string(k));
    // A member that is missing, null or not a string is skipped, so the result can be shorter than
    // the key list and positions do not identify keys.
    if (it != object.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

std::vector<std::string> row_session_ids(const Json& row) {
  return text_members(row, {"harness_session_id", "related_session_id"});
}

// ---------------------------------------------------------------------------

Json driver_rows(const Rows& rows, const std::map<std::string, std::string>& node_of_session) {
  Json out = Json::array();
  for (const auto& r : rows) {
    if (!active(r)) continue;
    std::optional<std::string> node = r.node;
    // The row's own node wins, and the session map is consulted only when the row has none. The
    // lookup fills a local copy, so the row itself stays unchanged.
    if (!node && r.harness_session_id) {
      auto it = node_of_session.find(*r.harness_session_id);
      if (it != node_of_session.end()) node = it->second;
    }
    if (!node) continue;
    Json o = Json::object();
    o["name"] = r.name;
    o["node"] = *node;
    // A present but empty session id still becomes the token; only an absent one falls back to the
    // name.
    o["token"] = r.harness_session_id ? *r.harness_session_id : r.name;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> joiner_prefixes(std::string_view node) {
  // For the node "ab-1f2e3d4c" the short part is "1f2e3d4c", giving "j-ab-1f2e3d4c-",
  // "jn-t-ab-1f2e3d4c-", "j-1f2e3d4c-" and "jn-t-1f2e3d4c-". A node without a dash serves as its
  // own short part, so the last two repeat the first two.
  size_t dash = node.rfind('-');
  std::string n(node);
  std::string t(dash == std::string_view::npos ? node : node.substr(dash + 1));
  return {"j-" + n + "-", "jn-t-" + n + "-", "j-" + t + "-", "jn-t-" + t + "-"};
}

Json live_joiners(const Rows& rows, std::string_view node) {
  // Every prefix ends in a dash, so a node "ab-12" does not pick up the joiners of "ab-123".
  auto prefixes = joiner_prefixes(node);
  Json out = Json::array();
  for (const auto& r : rows) {
    bool joiner =
        std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return starts_with(r.name, p); });
    if (joiner) out.push_back(state::encode_entry(r));
  }
  return out;
}

Json rows_as_json(const Rows& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(state::encode_entry(r));
  return out;
}

Rows rows_before_removal(const Json& before) {
  Rows out;
  if (!before.is_array()) return out;
  // Elements that do not decode are skipped, so positions in the result need not line up with the
  // input array.
  for (const auto& el : before)
    if (auto row = state::decode_entry(el)) out.push_back(std::move(*row));
  return out;
}

NameSet exited_names(const Rows& rows) {
  NameSet out;
  // Only the exited status counts here; failed and permanently dead rows, which is_terminal_status
  // also accepts, are left out.
  for (const auto& r : rows)
    if (r.status == AgentStatus::Exited) out.insert(r.name);
  return out;
}

}  // namespace jiv::row_select
