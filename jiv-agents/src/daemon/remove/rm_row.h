#pragma once
// The removal's registry side: the identity a removed row is dropped by, the
// mutation that drops it, and the audit facts of the request.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/protocol.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

/// The identity of the row to drop, copied from the resolved row before the transaction.
struct RemovalIdentity {
  std::string name;
  std::string short_id;
  std::optional<std::string> harness_session_id;
  std::string created_at;

  static RemovalIdentity of(const state::RegistryEntry& row);
};

/// Drops the row matching the identity (name, short id, created at, and the
/// harness session id when one was captured) when exactly one row matches; with
/// none or several nothing is dropped. The others keep their order. Answers the
/// number of rows that matched.
size_t remove_by_identity(std::vector<state::RegistryEntry>& rows, const RemovalIdentity& id);

/// Who asked for a removal, why, and what the caller knows of its worktree.
struct RemovalAuditContext {
  std::optional<uint64_t> reclaimed_bytes;
  std::string actor;
  std::string reason;
  std::string request_id;
  std::optional<bool> worktree_touched;

  /// From the request's `audit_*` parameters, with the defaults of the daemon's
  /// environment and the row; a parameter of the wrong type counts as absent.
  static RemovalAuditContext from_request(const protocol::Request& req, const state::RegistryEntry& row);
};

}  // namespace jiv::daemon
