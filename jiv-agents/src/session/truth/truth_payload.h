#pragma once
// What state an agent session is in, from what its harness left on disk: the
// 15-key truth payload. Every problem becomes a payload; nothing here raises.
// The liveness of a registry row (its pane, its process, a recorded exit, a
// Claude process still holding the session) is asked through `Liveness`, whose
// `system` form asks the mux, the process table and Claude's session records.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "session/truth/session_handle.h"
#include "session/truth/truth_record.h"

namespace jiv::session_truth {

class CursorAccess;
struct TranscriptFold;

/// The probes behind a row's falsifier.
struct Liveness {
  enum class Pane { Alive, Gone, Unknown };
  enum class Pid { Alive, Gone, AccessDenied };
  std::function<Pane(const std::string& session, uint64_t pane)> pane;
  std::function<Pid(uint32_t pid)> pid;
  /// Microseconds since the epoch, as rows record `pid_start_time`.
  std::function<std::optional<uint64_t>(uint32_t pid)> start_time;
  std::function<bool(uint64_t recorded, uint64_t live)> same_start;
  /// True when a live Claude process provably holds the session.
  std::function<bool(const std::string& session_id)> claude_holder_alive;

  static const Liveness& system();
};

/// The members of one truth payload but its handle and its fixed members
/// (`suggestions`, `falsifier_error`), before they are put into its object.
struct TruthFields {
  std::string state;
  Json reason;      ///< text or null
  Json age;         ///< `last_activity_age_s`: whole seconds or null
  Json event_at;    ///< `last_event_at`
  Json basis;       ///< `last_activity_basis`
  Json message;     ///< `last_message`
  Json refusal;     ///< `provider_refusal`
  Json session_id;
  Json model;       ///< `observed_model`
  Json title;       ///< `harness_title`
  std::pair<std::string, std::string> reach;  ///< `reachability`, `basis`
};

/// The payload of `handle` with these fields.
Json truth_payload(const std::string& handle, TruthFields fields);

/// The fields of `unknown_payload` and of `warming_payload`.
TruthFields unknown_fields(const std::string& reason, const std::optional<std::string>& session_id = std::nullopt,
                           const std::optional<Json>& observed_model = std::nullopt,
                           const std::optional<std::string>& falsifier = std::nullopt);
TruthFields warming_fields(const std::string& session_id);

Json unknown_payload(const std::string& handle, const std::string& reason,
                     const std::optional<std::string>& session_id = std::nullopt,
                     const std::optional<Json>& observed_model = std::nullopt,
                     const std::optional<std::string>& falsifier = std::nullopt);
Json warming_payload(const std::string& handle, const std::string& session_id);

/// (reachability, basis).
std::pair<std::string, std::string> classify_reachability(const std::optional<std::string>& state, bool measured,
                                                          int64_t age_s, const std::optional<std::string>& falsifier,
                                                          const std::optional<std::string>& basis,
                                                          const Json& observed_model);

/// "pane-gone", "process-gone", "exit-recorded" or none.
std::optional<std::string> registry_falsifier(const RegistryEntry& row, const Liveness& probes = Liveness::system());
/// The falsifier of the row, reused for 15 s under the row's name, pid, status and pane.
std::optional<std::string> row_falsifier(const RegistryEntry& row, CursorAccess& cursors,
                                         const Liveness& probes = Liveness::system());

/// The summary of a Claude Code or Codex transcript through the cache; none when unreadable.
std::optional<TailSummary> read_summary(const std::filesystem::path& path, const TranscriptFold& fold,
                                        CursorAccess& cursors);

/// The truth payload of one handle; `now` in epoch seconds. With `warm_gate`
/// set, a session the cache has not read yet answers "warming" unread.
Json resolve_payload_with(std::span<const RegistryEntry> rows, const std::string& handle,
                          const Stores& stores, double now, CursorAccess& cursors, bool warm_gate,
                          const Liveness& probes = Liveness::system());
/// The same payload's fields, for a caller in this process that reads them
/// rather than sending them.
TruthFields resolve_fields_with(std::span<const RegistryEntry> rows, const std::string& handle, const Stores& stores,
                                double now, CursorAccess& cursors, bool warm_gate,
                                const Liveness& probes = Liveness::system());

}  // namespace jiv::session_truth

namespace jiv::session_truth {

/// Reads the row's session into the cache unless it is there; whether its truth is now cached.
bool warm_row(const RegistryEntry& row, const Stores& stores, CursorAccess& cursors);

}  // namespace jiv::session_truth
