#pragma once
// A worker can outlive its place in a workspace: its pane taken out of its tab
// while the harness runs on, or its spawn still held in the journal after the
// pane is gone. These records and rules tie such a worker back to a workspace
// member or to a registry row.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mux/agents/spawn_journal.h"
#include "mux/rows/registry_rows.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_agents::detached {

using HeldMap = decltype(spawn_journal::SpawnJournal::held);

/// The server's memory of a pane taken out of its tab.
struct DetachedPane {
  std::string worker, cwd, squad_name, squad_key;
  std::vector<std::string> origins;
  std::optional<std::string> harness, harness_session_id, tab_name;
  uint64_t squad_id = 0;
  bool operator==(const DetachedPane&) const = default;

  static DetachedPane from_agent(const agents_view::RegistryAgent& row, uint64_t squad_id, std::string squad_name,
                                 std::string squad_key, std::vector<std::string> origins,
                                 std::optional<std::string> tab_name);
  /// None for a member that names no worker.
  static std::optional<DetachedPane> from_member(const squad_store::StoredMember& member, uint64_t squad_id,
                                                 std::string squad_name, std::string squad_key,
                                                 std::vector<std::string> origins);
  /// Same name, and the harness and session when the record knows them.
  bool matches_agent(const agents_view::RegistryAgent& row) const;
  bool matches_member(const squad_store::StoredMember& member) const;
};

/// The names of the held workers.
std::set<std::string> held_worker_names(const HeldMap& held);

/// The held worker backing a member: by (harness, session), or by a session
/// only one held worker carries when the member names no harness.
std::optional<spawn_journal::HeldWorker> receipt_for_member(const HeldMap& held, const squad_store::StoredMember& member);

/// "worker:{harness}:{session}" for a member naming both, else its worker name.
std::optional<std::string> worker_binding_key(const squad_store::StoredMember& member);

}  // namespace jiv::mux_agents::detached
