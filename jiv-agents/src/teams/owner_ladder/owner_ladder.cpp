/*
 * Picks who should own a node or a notice, trying the node's own lead, then a team one level up,
 * then the least loaded team with a fresh beat, and last the operator. `world` gathers teams,
 * backlog, projects, beats, claims and notices into one snapshot, and `resolve`, `node_lead` and
 * `least_loaded` answer from that snapshot without reading a store. `role_now` and
 * `record_authority_pick` stand apart from it: one loads the registry afresh, the other runs a
 * `jiv` command.
 */
#include "teams/owner_ladder/owner_ladder.h"

#include <algorithm>
#include <cctype>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "loops/runtime/dispatch.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "lead/termination/previous_beat.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "mail/notice_route/notice_route.h"
#include "registry/state/read_only.h"
#include "teams/lead_state/lead_state.h"
#include "teams/territory/territory_rows.h"

namespace jiv::owner_ladder {

namespace fs = std::filesystem;
using territory::Team;

namespace {

// How long a team's last beat keeps it a candidate for the least loaded rung.
constexpr std::int64_t kFreshSecs = 7200;

// No beat, a missing or non-string `ts` and a time that does not parse all come back as nullopt,
// which `least_loaded` reads as not seen.
std::optional<std::int64_t> beat_second(const std::vector<fs::path>& journals, const Team& team) {
  auto beat = lead_history::previous_beat_with_source(journals, team.scope, team.harness_session_id, false);
  if (!beat || !*beat) return std::nullopt;
  auto ts = (**beat).event.find("ts");
  if (ts == (**beat).event.end() || !ts->is_string()) return std::nullopt;
  auto at = time_text::parse_rfc3339(ts->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  // Floor rounds down on both sides of the epoch, where a plain cast would round towards zero:
  // half a second before it gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
}

// A team counts as the asker's own only when both sessions are given and
// match once trimmed; a blank asker is nobody.
bool not_the_asker(const Team& team, const std::optional<std::string>& asker) {
  // A team without a session cannot be matched to an asker, so it stays eligible.
  if (!team.harness_session_id || !asker) return true;
  const std::string_view a = text::trim(*asker);
  return a.empty() || a != text::trim(*team.harness_session_id);
}

// The first team one level above `lead` that is not the asker's.
const Team* one_up(const Team& lead, const std::optional<std::string>& asker, const World& w) {
  // A smaller level is higher up: a level 2 lead looks for level 1. A level 0 lead matches
  // nothing, as the left side is at least 1. Territory is not compared, so the order of `w.teams`
  // decides among several teams of that level.
  for (const Team& t : w.teams)
    if (t.role_level + 1 == lead.role_level && not_the_asker(t, asker)) return &t;
  return nullptr;
}

Owner operator_owner() { return Owner{}; }

}  // namespace

Role parse_role(std::string_view word) {
  std::string w(text::trim(word));
  // The lambda takes an unsigned char because `std::tolower` is undefined for negative values
  // other than EOF.
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (w == "worker") return Role::Worker;
  if (w == "lead") return Role::Lead;
  return Role::Other;
}

Result<World, std::string> world(const paths::AgentsHome& home, const fs::path& start) {
  World w;
  auto teams = territory::live_teams(home.registry_json());
  if (!teams) return Err("owner_ladder: " + teams.error());
  w.teams = std::move(*teams);
  auto entries = territory::graph_entries();
  if (!entries) return Err("owner_ladder: " + entries.error());
  w.entries = std::move(*entries);
  w.projects = org_board::scope::project_map(start);
  const auto journals = tick_ledger::journals(home);
  w.now = static_cast<std::int64_t>(time_text::now_epoch_secs());
  // Claims that cannot be read count as none. The load is then made of notices alone and the
  // snapshot still succeeds.
  const std::set<std::string> claimed = territory::live_node_claims().value_or(std::set<std::string>{});
  const auto notices = notice_route::open_notice_counts();
  for (const Team& team : w.teams) {
    w.last_seen[team.scope] = beat_second(journals, team);
    std::uint32_t load = 0;
    if (auto n = notices.find(team.scope); n != notices.end()) load = n->second;
    // Compiling a scope is skipped when nothing is claimed. A claimed node adds one to every team
    // whose compiled scope holds it, so nested teams both carry it.
    if (!claimed.empty())
      if (auto nodes = territory::compile_scope_ids(team.scope, w.entries, w.projects))
        for (const std::string& node : claimed) load += nodes->count(node) ? 1u : 0u;
    w.load[team.scope] = load;
  }
  return w;
}

// The pointer goes into `w.teams`, so it is valid only while that world lives and its vector is
// unchanged.
const Team* node_lead(std::string_view node, const World& w) {
  const auto owners = territory::node_owners(w.teams, w.entries, w.projects);
  auto owner = owners.owners.find(std::string(node));
  if (owner == owners.owners.end()) return nullptr;
  for (const Team& t : w.teams)
    if (t.scope == owner->second) return &t;
  return nullptr;
}

Owner owner_of(const Team& team, std::uint8_t rung) { return Owner{team.scope, team.name, team.harness_session_id, rung}; }

Owner least_loaded(const std::optional<std::string>& asker, const World& w) {
  const Team* best = nullptr;
  std::uint32_t best_load = 0;
  std::int64_t best_seen = 0;
  for (const Team& t : w.teams) {
    if (!not_the_asker(t, asker)) continue;
    auto seen = w.last_seen.find(t.scope);
    // A scope with no entry and an entry with no time are treated alike: the team is passed over.
    if (seen == w.last_seen.end() || !seen->second) continue;
    const std::int64_t at = *seen->second;
    // A beat in the future, or older than the window, does not count.
    if (at > w.now || w.now - at > kFreshSecs) continue;
    auto l = w.load.find(t.scope);
    const std::uint32_t load = l == w.load.end() ? 0 : l->second;
    // Both comparisons are strict, so a full tie keeps the earlier team. Loads 2 and 1 pick the
    // second team even if its beat is older; at 1 and 1 the later beat decides.
    if (!best || load < best_load || (load == best_load && at > best_seen)) {
      best = &t;
      best_load = load;
      best_seen = at;
    }
  }
  return best ? owner_of(*best, 2) : operator_owner();
}

Owner resolve(const Subject& s, const World& w) {
  if (s.kind == Kind::Operator) return operator_owner();
  if (s.kind == Kind::LeastLoaded) return least_loaded(s.asker, w);
  // A missing node and a node nobody leads both give null here, and both fall to the least loaded
  // team.
  const Team* lead = s.node ? node_lead(*s.node, w) : nullptr;
  if (!lead) return least_loaded(s.asker, w);
  // `RungUp` skips the node's own lead, as does a `NodeChain` question put by that lead itself.
  // Both go on to the team above, and to the least loaded one when there is none.
  if (s.kind == Kind::NodeChain && not_the_asker(*lead, s.asker)) return owner_of(*lead, 0);
  if (const Team* up = one_up(*lead, s.asker, w)) return owner_of(*up, 1);
  return least_loaded(s.asker, w);
}

bool record_authority_pick(const std::optional<std::string>& node, const Owner& owner, const std::string& rationale) {
  if (owner.rung != 2 || !owner.scope) return false;
  std::string text = "least-loaded lead " + *owner.scope + " takes the ask";
  if (node) text += " for node " + *node;
  bounded_cmd::Command cmd = loop_dispatch::jiv_cmd("jiv");
  cmd.args = {"inbox", "decide", "authority-router", text, "--rationale", rationale};
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), 20);
  // A command that gave no result and one that ended without success both return false.
  return ran && ran->success();
}

Role role_now(std::string_view session_id, const paths::AgentsHome& home) {
  // Tested before the registry is loaded, so a blank session costs no read and cannot match a row.
  if (text::trim(session_id).empty()) return Role::Other;
  auto reg = registry_read::load(home.registry_json());
  if (!reg) return Role::Other;
  // Live teams are searched before single rows, so a session that leads a team and also has a node
  // is a Lead, not a Worker.
  for (const Team& t : territory::live_teams_in(*reg))
    if (t.harness_session_id && *t.harness_session_id == session_id) return Role::Lead;
  const state::RegistryEntry* row = lead_state::find_by_session(reg->agents, session_id, std::nullopt);
  if (row && row->node && !text::trim(*row->node).empty()) return Role::Worker;
  return Role::Other;
}

}  // namespace jiv::owner_ladder
