#pragma once
// The single entry through which a program writes one envelope line straight
// into a journal's event store: validated, identified, committed once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {

/// What one successful append did.
struct AppendReceipt {
  std::filesystem::path store;            ///< the store the envelope went to
  std::string event_id;                   ///< the id used
  std::string retention_class;            ///< the type's class
  std::int64_t seq = 0;                   ///< the stored row (the existing one for a repeat); 0 when held
  std::int64_t pending_observations = 0;  ///< rows pending in the window that held it
  bool inserted = false;                  ///< a new events row was written by this call
  bool observed = false;                  ///< held by the observation gate instead of stored
};

/// Validates and commits one envelope line for `journal`; a locked store is
/// tried three times, and an envelope that still cannot be written is recorded
/// as lost beside the store. Returns the receipt or the refusal.
Result<AppendReceipt, StoreError> append_envelope(const std::filesystem::path& journal, std::string_view line,
                                                  const std::optional<std::string>& event_id = std::nullopt);

/// Replaces the pause between the tries of a locked store (tests record the
/// pauses); an empty function restores the real sleep.
void set_append_retry_pause(std::function<void(std::chrono::milliseconds)> pause);

/// One transaction of an append (repeat check, collision check, observation
/// gate, insert, read-back). Used by append_envelope only.
Result<AppendReceipt, StoreError> commit_envelope(const std::filesystem::path& store, std::string_view stored_line,
                                                  const std::string& event_id,
                                                  const std::vector<std::uint8_t>& row_hash, const std::string& type,
                                                  std::string_view retention, const nlohmann::ordered_json& envelope,
                                                  std::int64_t ts_ms);

/// Scope members split at ",", trimmed, empty ones dropped, sorted by bytes,
/// de-duplicated and joined with ",".
std::string canonical_scope(std::string_view scope);

/// A scope text a type may carry: canonical and without white space inside
/// members; empty only for stop_decision.
bool is_valid_event_scope(std::string_view type, std::string_view scope);

/// An RFC 3339 stamp as Unix milliseconds (fraction truncated), or nothing.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace jiv::event_store
