#include "client/verbs/client_verbs.h"

#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "registry/identity/identity.h"
#include "registry/row/adopt_carry.h"
#include "registry/row/registry_doc.h"
#include "registry/state/spawn_edge.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::client_verbs {

namespace {

std::string text_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Collects the rows that `score` ranks, keeping only the best (lowest) rank.
template <class Score>
std::vector<const Json*> best_ranked(const std::vector<Json>& rows, Score score) {
  std::vector<const Json*> best;
  std::optional<unsigned> best_rank;
  for (const auto& row : rows) {
    auto rank = score(row);
    if (!rank) continue;
    if (!best_rank || *rank < *best_rank) {
      best_rank = rank;
      best.clear();
    }
    if (*rank == *best_rank) best.push_back(&row);
  }
  return best;
}

FindResult verdict(const std::vector<const Json*>& hits) {
  if (hits.size() == 1) return *hits.front();
  Ambiguous amb;
  for (const Json* h : hits) amb.rows.push_back(*h);
  return amb;
}

}  // namespace

FindResult find_agent_entry(const std::vector<Json>& rows, std::string_view identifier) {
  const std::string id(text::trim(identifier, text::Blanks::Unicode));
  if (id.empty()) return NotFound{};
  auto by_session = best_ranked(rows, [&](const Json& row) -> std::optional<unsigned> {
    std::optional<unsigned> best;
    for (const char* key : {"harness_session_id", "session_id"}) {
      auto t = identity::session_handle_tier(id, text_member(row, key));
      if (t && (!best || *t < *best)) best = t;
    }
    return best;
  });
  if (!by_session.empty()) return verdict(by_session);
  // Names and short ids are exact: a reap or an adoption must not land on an agent whose
  // name merely differs in case.
  for (const char* key : {"name", "short_id"}) {
    auto hits = best_ranked(rows, [&](const Json& row) -> std::optional<unsigned> {
      return text_member(row, key) == id ? std::optional<unsigned>(0) : std::nullopt;
    });
    if (!hits.empty()) return verdict(hits);
  }
  return NotFound{};
}

state::RegistryEntry mint_synthesized_entry(const manifest_lookup::ManifestIdentity& m, const std::string& now) {
  std::string session = m.transcript_key();
  std::string harness = !m.harness.empty() ? m.harness
                        : m.harness_session_id.empty() && m.claude_session_id.empty() && !m.codex_thread_id.empty()
                            ? "codex"
                            : "claude";
  auto row = state::RegistryEntry::make(session.empty() ? std::nullopt : std::optional<std::string>(session),
                                        spawn_lineage::ambient_lineage());
  row.harness = harness;
  row.short_id = identity::canonical_handle(session);
  row.name = "t-" + row.short_id;
  if (!m.owner_cwd.empty()) {
    row.cwd = m.owner_cwd;
  } else {
    std::error_code ec;
    row.cwd = std::filesystem::current_path(ec).string();
  }
  row.created_at = now;
  row.last_message_at = now;
  // A session found after the fact is not running under the supervisor: it waits to be resumed.
  row.status = state::AgentStatus::Idle;
  row.origin = claims::adopter_is_operator() ? "operator" : "adopted";
  return row;
}

state::RegistryEntry upsert_synthesized_row(state::Registry& registry, state::RegistryEntry row) {
  if (row.harness_session_id && !row.harness_session_id->empty()) {
    for (auto& old : registry.agents) {
      if (old.harness_session_id != row.harness_session_id) continue;
      row.name = old.name;
      row.created_at = old.created_at;
      row.status = old.status;
      row.pid = old.pid;
      row.pid_start_time = old.pid_start_time;
      row.log_path = old.log_path;
      row.host_mode = old.host_mode;
      row.mux = old.mux;
      row.exited_at = old.exited_at;
      row.predecessor_session_ids = old.predecessor_session_ids;
      row.forked_from_session_id = old.forked_from_session_id;
      if (!row.node) row.node = old.node;
      adopt_carry::carry_adopted_team(row, old);
      old = row;
      return row;
    }
  }
  registry.agents.push_back(row);
  return row;
}

}  // namespace jiv::client_verbs
