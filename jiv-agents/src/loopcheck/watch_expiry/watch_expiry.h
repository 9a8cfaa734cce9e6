#pragma once
// A parked session leaves a "loop_check_watch_idle" registration in the global
// journal; the fleet reads them back here. The reading refuses rather than
// under-reports, so a caller never takes a truncated window for an empty one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::watch_expiry {

using Json = nlohmann::ordered_json;

/// One journal row of the watch window.
struct Evidence {
  std::string event_id;  ///< "sha256:" + hex of the row's envelope text
  std::string type;      ///< empty when the envelope has none
  std::optional<std::string> session_id;
  Json data;                ///< the envelope's `data`, null when absent
  std::uint64_t index = 0;  ///< position among the window's non-blank lines
  std::int64_t time_ms = 0;
};

/// One registration, the latest of its session.
struct Watch {
  std::optional<std::int64_t> pr;
  std::string event_id;
  std::string session_id;
  std::string node;
  std::string blocker;  ///< "unknown" when the row names none
  std::optional<std::string> task_id;
  std::optional<std::string> reason;
  std::uint64_t index = 0;
  std::int64_t expires_at_ms = 0;
  std::int64_t time_ms = 0;
};

/// Where a watch sits in the journal: what currency is judged against.
struct WatchMark {
  std::string session_id;
  std::int64_t time_ms = 0;
  std::uint64_t index = 0;
};

inline constexpr std::int64_t kGateLookbackMs = 7'200'000;
inline constexpr std::int64_t kWakeLookbackMs = 86'400'000;

/// The global journal the stop hook mirrors into: `events.jsonl` beside the
/// agents home (in it when it has no parent).
std::filesystem::path global_journal(const std::filesystem::path& agents_home);

/// The watch evidence of the window ending at `now_ms`, in journal order, or
/// the one text saying why it could not be read whole.
Result<std::vector<Evidence>, std::string> read_evidence_since(const std::filesystem::path& agents_home,
                                                               std::int64_t now_ms, std::int64_t lookback_ms);

/// An envelope's time: an integral `ts_ms`, else a parsable RFC 3339 `ts`.
std::optional<std::int64_t> timestamp_ms(const Json& envelope);

/// The latest registration of each session, ordered by session id.
std::vector<Watch> watches(const std::vector<Evidence>& rows);

/// False once a later row of the same session ended or replaced the watch.
bool is_current_watch(const WatchMark& watch, const std::vector<Evidence>& rows);
bool is_current_watch(const Watch& watch, const std::vector<Evidence>& rows);

/// Session and Codex thread ids parked on a CI, review or merge-slot wait, to
/// that blocker; woken watches are left out.
std::map<std::string, std::string> watch_blockers(const std::vector<Evidence>& rows);

/// A member of a row's data as the watch rules read it: a string, or an
/// integer that fits a signed 64-bit value; nothing otherwise.
std::optional<std::string> data_text(const Json& data, const char* key);
std::optional<std::int64_t> data_int64(const Json& data, const char* key);

/// The wall clock in ms since the epoch, 0 before it.
std::int64_t now_ms();

/// A watch past its expiry whose session is alive and still holds its node.
struct OverdueWatch {
  std::string session_id;
  std::int64_t overdue_ms = 0;  ///< now minus the expiry, saturating
};

/// Why a live session's node claim is in doubt.
struct ClaimDoubt {
  std::string text;
};

/// A live session's node claim: none, its one node id, or why it is in doubt.
using NodeClaim = std::variant<std::monostate, std::string, ClaimDoubt>;

/// Each live session of the agents home's registry (keyed by its harness
/// session id, else its session id) to its node claim, or the read failure.
Result<std::map<std::string, NodeClaim>, std::string> current_node_claims(const std::filesystem::path& agents_home);

/// The current watches of the last 24 hours past their expiry at `now_ms`
/// whose sessions still hold the node they were parked for, in session order,
/// or the failure text. The registry and claims are read only when some watch
/// is past its expiry.
Result<std::vector<OverdueWatch>, std::string> overdue_at(const std::filesystem::path& agents_home,
                                                          std::int64_t now_ms);
Result<std::vector<OverdueWatch>, std::string> overdue(const std::filesystem::path& agents_home);

}  // namespace jiv::watch_expiry
