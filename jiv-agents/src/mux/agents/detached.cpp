/*
 * Builds records of workers taken out of their tabs and decides whether a registry row or a
 * workspace member is the same worker. Identity is the worker name, narrowed by harness and
 * session where the record has them. The lookups among held workers go by harness and session
 * instead and do not compare names. Nothing here keeps state: results are computed from the
 * arguments and returned as copies.
 */
#include "mux/agents/detached.h"

namespace jiv::mux_agents::detached {

namespace {

// A row's session: its harness session id, else the Claude session id the reader keeps.
const std::optional<std::string>& row_session(const agents_view::RegistryAgent& row) {
  return row.harness_session_id ? row.harness_session_id : row.claude_session_uuid;
}

}  // namespace

// The braces fill the fields by position, in the order the struct declares them. Several
// neighbours share a type, so a swapped pair, or a reordered struct, would still compile.
DetachedPane DetachedPane::from_agent(const agents_view::RegistryAgent& row, uint64_t squad_id, std::string squad_name,
                                      std::string squad_key, std::vector<std::string> origins,
                                      std::optional<std::string> tab_name) {
  return DetachedPane{row.name,       row.cwd,      std::move(squad_name),   std::move(squad_key), std::move(origins),
                      row.harness,    row_session(row), std::move(tab_name), squad_id};
}

// A member without a directory gives an empty `cwd`. Unlike a row, a member has no second session
// id to fall back on.
std::optional<DetachedPane> DetachedPane::from_member(const squad_store::StoredMember& m, uint64_t squad_id,
                                                      std::string squad_name, std::string squad_key,
                                                      std::vector<std::string> origins) {
  if (!m.worker) return std::nullopt;
  return DetachedPane{*m.worker,  m.cwd.value_or(""),   std::move(squad_name), std::move(squad_key), std::move(origins),
                      m.harness,  m.harness_session_id, m.tab_name,            squad_id};
}

// What the record lacks is not compared, but what it has the row must have too: a record with
// session `s1` rejects a row with no session. The session is picked by the same rule as in
// from_agent, so a record matches the row it was made from.
bool DetachedPane::matches_agent(const agents_view::RegistryAgent& row) const {
  if (row.name != worker) return false;
  if (harness && row.harness != harness) return false;
  return !harness_session_id || row_session(row) == harness_session_id;
}

bool DetachedPane::matches_member(const squad_store::StoredMember& m) const {
  // An unset worker does not equal any name, so a member without one is rejected here.
  if (m.worker != worker) return false;
  if (harness && m.harness != harness) return false;
  return !harness_session_id || m.harness_session_id == harness_session_id;
}

std::set<std::string> held_worker_names(const HeldMap& held) {
  std::set<std::string> out;
  for (const auto& [key, w] : held) out.insert(w.name);
  return out;
}

std::optional<spawn_journal::HeldWorker> receipt_for_member(const HeldMap& held, const squad_store::StoredMember& m) {
  if (!m.harness_session_id) return std::nullopt;
  if (m.harness) {
    // A named harness makes the pair decisive: when it is not held there is no second try by
    // session alone.
    const auto it = held.find({*m.harness, *m.harness_session_id});
    if (it == held.end()) return std::nullopt;
    return it->second;
  }
  // Without a harness the session must name one held worker: an ambiguous id backs nothing.
  std::optional<spawn_journal::HeldWorker> one;
  // The scan cannot stop at the first hit, since a later one makes the id ambiguous. With `s1`
  // held under both codex and claude the answer is none; with `s2` held once it is that worker.
  for (const auto& [key, w] : held) {
    if (w.harness_session_id != *m.harness_session_id) continue;
    if (one) return std::nullopt;
    one = w;
  }
  return one;
}

// Both parts are needed for the long form: codex with `s1` gives `worker:codex:s1`, codex alone
// gives the plain name. A member's key therefore changes once its missing part is filled in.
std::optional<std::string> worker_binding_key(const squad_store::StoredMember& m) {
  if (!m.worker) return std::nullopt;
  if (m.harness && m.harness_session_id) return "worker:" + *m.harness + ":" + *m.harness_session_id;
  return m.worker;
}

}  // namespace jiv::mux_agents::detached
