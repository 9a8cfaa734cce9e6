#pragma once
// The registry side of a confirmed stop: the row marked exited with its stop
// record, found again inside the transaction as the same session.

#include <optional>
#include <string>

#include "base/result/result.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

struct Ctx;

/// How a stop transition writes the row.
struct StopMark {
  std::optional<std::string> reason;  ///< the stop record's reason
  bool stamp_exited_at = true;        ///< set `exited_at` now (else the transaction stamps a missing one)
};

/// True when `current` is still the session `resolved` named: same harness
/// session id and same creation time. A row rebuilt from a tombstone, or a new
/// agent that took a stopped agent's name, is never the same.
bool same_session(const state::RegistryEntry& current, const state::RegistryEntry& resolved);

/// Marks the row exited with a "stop-verb" record and records its wake name; no
/// matching row changes nothing and succeeds.
Result<void, state::StateError> mark_stopped(const Ctx& ctx, const state::RegistryEntry& resolved,
                                             const StopMark& mark);

/// The error answer of a failed registry write, with the code of the error's kind.
protocol::Response registry_write_failed(uint64_t id, const state::StateError& e, std::string message);

}  // namespace jiv::daemon
