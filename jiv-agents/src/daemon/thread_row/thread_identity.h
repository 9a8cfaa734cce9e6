#pragma once
// Which registry rows are Codex app-server thread agents, and the identity
// (thread id and working directory) under which such a row's thread is reopened.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "registry/row/registry_entry.h"

namespace jiv::thread_row {

/// The row's `harness` when present and not empty, else its `legacy_provider`.
std::string_view effective_harness(const state::RegistryEntry& row);

/// A Codex thread row: effective harness "codex", host mode "interactive", no
/// short id (no worker or background reference) and no mux pane.
bool is_codex_thread_entry(const state::RegistryEntry& row);

/// True for `exited` and `permanent_dead`, the statuses a row does not leave.
inline bool is_ended_status(state::AgentStatus s) {
  return s == state::AgentStatus::Exited || s == state::AgentStatus::PermanentDead;
}

/// The thread a Codex thread row is reopened under.
struct ThreadIdentity {
  std::string thread_id;  ///< `harness_session_id` as stored
  std::string cwd;        ///< `cwd` trimmed
};

/// A Codex thread row whose identity cannot be used, with the reason.
struct IdentityRefusal {
  std::string text;
  std::string message() const { return text; }
};

/// Nothing for a row that is not a Codex thread row; else its identity or the refusal.
using ResumeIdentity = std::variant<std::monostate, ThreadIdentity, IdentityRefusal>;

/// The identity of a Codex thread row, checked in order: a session id present,
/// full (at least 9 bytes, no white space) and equal to a recorded Codex copy, and a cwd.
ResumeIdentity codex_thread_resume_identity(const state::RegistryEntry& row);

}  // namespace jiv::thread_row
