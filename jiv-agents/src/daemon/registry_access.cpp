#include "daemon/registry_access.h"

#include "daemon/context.h"
#include "registry_store.h"
#include "state/decode.h"

namespace jiv::daemon {

Result<state::Registry, state::StateError> load_registry_asserted(const std::filesystem::path& registry) {
  auto doc = registry_store::read(registry);
  if (!doc) return Err(doc.error());
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return Err(decoded.error());
  if (decoded->registry.agents.size() != decoded->raw_rows)
    return Err(state::StateError::invariant("registry decoded " + std::to_string(decoded->registry.agents.size()) +
                                            " of " + std::to_string(decoded->raw_rows) + " rows"));
  return std::move(decoded->registry);
}

protocol::Response registry_read_failed(uint64_t id, const state::StateError& e) {
  using K = state::StateError::Kind;
  protocol::ErrorCode code = protocol::ErrorCode::internal;
  switch (e.kind) {
    case K::UnsupportedSchema:
    case K::WriterTooOld:
    case K::SourceAheadBump: code = protocol::ErrorCode::schema_mismatch; break;
    case K::Cancelled: code = protocol::ErrorCode::shutting_down; break;
    default: code = protocol::ErrorCode::internal; break;
  }
  return protocol::Response::err(id, code, "registry read failed: " + e.message());
}

std::string effective_harness(const state::RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

bool row_identity_matches(const state::RegistryEntry& row, const RowIdentity& id) {
  if (id.harness && *id.harness != effective_harness(row)) return false;
  if (id.name && *id.name != row.name) return false;
  if (id.short_id != row.short_id) return false;
  if (id.harness_session_id && (!row.harness_session_id || *row.harness_session_id != *id.harness_session_id))
    return false;
  return id.created_at == row.created_at;
}

std::string derive_short_id(const std::string& name, const state::Registry& registry) {
  std::string base;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) base += c;
    if (base.size() == 8) break;
  }
  if (base.empty()) base = "agent";
  auto taken = [&](const std::string& s) {
    for (const auto& r : registry.agents)
      if (r.short_id == s) return true;
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 1; n <= 9999; ++n) {
    std::string cand = base + std::to_string(n);
    if (!taken(cand)) return cand;
  }
  return base + "-" + now_compact();
}

}  // namespace jiv::daemon
