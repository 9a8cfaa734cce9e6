#pragma once
// One agent session's registry row (`RegistryEntry`), its status word
// (`AgentStatus`) and its nested records. Rows are read and written by many
// versions of many programs, so the key names, the write order, the skip rules,
// the defaults of missing keys and the pass-through of unknown keys are binding.
//
// JSON values that the row carries whole (unknown members, the pending-session
// record, spawn provenance, an answerable prompt) sit in `JsonBox`, so this
// header needs only the forward declarations of the JSON library.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::state {

using Json = nlohmann::ordered_json;

/// A copyable holder of one JSON value (ordered members, ints apart from floats).
class JsonBox {
 public:
  /// Holds JSON null.
  JsonBox();
  /// Holds a copy of `value`.
  explicit JsonBox(const Json& value);
  /// Holds `value`, moved in.
  explicit JsonBox(Json&& value);
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  /// The held value.
  Json& get();
  /// The held value.
  const Json& get() const;
  /// Deep equality of the held values (member order counts).
  bool operator==(const JsonBox& other) const;

 private:
  std::unique_ptr<Json> value_;
};

/// A row, record or document that does not decode. Its text is worded like the
/// JSON layer's errors ("missing field `name`", "invalid type: null, expected a string").
struct DecodeError {
  std::string text;

  std::string message() const { return text; }
};

// ---------------------------------------------------------------------------
// AgentStatus

/// The status of an agent row. The order is fixed: the first six are the live
/// statuses; `Exited` and `PermanentDead` are terminal.
enum class AgentStatus : uint8_t {
  Spawning,
  Ready,
  Idle,
  Busy,
  Live,
  Restarting,
  Orphaned,
  Failed,
  Exited,
  PermanentDead,
};

/// The stored word of a status ("spawning" … "permanent_dead").
std::string_view status_word(AgentStatus s);
/// The value name shown in logs and diagnostics ("Spawning" … "PermanentDead").
std::string_view status_name(AgentStatus s);
/// The status of an exact word (case-sensitive, untrimmed), or nothing.
std::optional<AgentStatus> status_from_word(std::string_view word);
/// True for the six live statuses (before `Orphaned`).
bool is_live(AgentStatus s);
/// True for `Exited` and `PermanentDead`.
bool is_terminal(AgentStatus s);
/// Reads a status from a JSON value: a string holding exactly one of the ten words.
Result<AgentStatus, DecodeError> decode_status(const Json& value);
/// The status as a JSON string value.
Json encode_status(AgentStatus s);

// ---------------------------------------------------------------------------
// Sub-records

/// The agent's own account of its turn.
enum class InsideLegState : uint8_t { Working, Blocked, Done };

/// The JSON word of an inside-leg state ("working", "blocked", "done").
std::string_view inside_leg_word(InsideLegState s);

/// The sandbox and approval posture an agent reported.
struct ObservedPosture {
  std::string kind;      ///< where the posture came from ("observed")
  std::string sandbox;   ///< first half of the reported posture text
  std::string approval;  ///< second half of the reported posture text
  bool operator==(const ObservedPosture&) const = default;
};

/// The hook-reported inside-leg state of a row.
struct InsideLegReport {
  InsideLegState state = InsideLegState::Working;  ///< working, blocked or done
  uint64_t seq = 0;                                ///< orders the reports of one sender
  std::optional<std::string> reason;               ///< free text from the sender
  std::string received_at;                         ///< daemon clock at receipt (YYYY-MM-DDTHH:MM:SSZ)
  std::optional<uint64_t> ttl_ms;          ///< authoritative this long after received_at; never lapses when absent
  std::optional<ObservedPosture> posture;  ///< the reported posture, if any
  /// Whether the report is still authoritative at `now_secs` (seconds since the epoch).
  bool is_live_at(uint64_t now_secs) const;
  bool operator==(const InsideLegReport&) const = default;
};

/// The state a screen-manifest rule read off the agent's pane.
struct ScreenStateReport {
  std::string state;                  ///< state name the matching rule assigns
  std::string rule;                   ///< the rule that matched
  uint64_t seq = 0;                   ///< counts the reports written for the row, from 1
  std::string at;                     ///< time of the reading (YYYY-MM-DDTHH:MM:SSZ)
  std::optional<uint64_t> ttl_ms;     ///< authoritative this long after `at`
  std::optional<JsonBox> answerable;  ///< the answerable prompt, carried whole
  /// Whether the report is still authoritative at `now_secs` (seconds since the epoch).
  bool is_live_at(uint64_t now_secs) const;
  bool operator==(const ScreenStateReport&) const = default;
};

/// Which path stopped the agent, when, and why.
struct StopRecord {
  std::string by;                     ///< "stop-verb", "terminal-sweep", …
  std::string at;                     ///< time of the stop
  std::optional<std::string> reason;  ///< the stopping path's reason, if any
  bool operator==(const StopRecord&) const = default;
};

/// The mux session and pane that host the agent.
struct MuxRef {
  std::string session;   ///< mux session name ("" when read without one)
  uint64_t pane_id = 0;  ///< pane number (0 when read without one)
  bool operator==(const MuxRef&) const = default;
};

/// Readers (from a parsed value and from text) and writers (to a value and to
/// compact text) of the sub-records. Unknown keys are skipped and not kept.
Result<InsideLegState, DecodeError> decode_inside_leg_state(const Json& value);
Result<ObservedPosture, DecodeError> decode_observed_posture(const Json& value);
Result<InsideLegReport, DecodeError> decode_inside_leg(const Json& value);
Result<ScreenStateReport, DecodeError> decode_screen_state(const Json& value);
Result<StopRecord, DecodeError> decode_stop(const Json& value);
Result<MuxRef, DecodeError> decode_mux(const Json& value);
Result<ObservedPosture, DecodeError> decode_observed_posture_text(std::string_view text);
Result<InsideLegReport, DecodeError> decode_inside_leg_text(std::string_view text);
Result<ScreenStateReport, DecodeError> decode_screen_state_text(std::string_view text);
Result<StopRecord, DecodeError> decode_stop_text(std::string_view text);
Result<MuxRef, DecodeError> decode_mux_text(std::string_view text);
Json encode_inside_leg_state(InsideLegState s);
Json encode_observed_posture(const ObservedPosture& r);
Json encode_inside_leg(const InsideLegReport& r);
Json encode_screen_state(const ScreenStateReport& r);
Json encode_stop(const StopRecord& r);
Json encode_mux(const MuxRef& r);
std::string encode_observed_posture_text(const ObservedPosture& r);
std::string encode_inside_leg_text(const InsideLegReport& r);
std::string encode_screen_state_text(const ScreenStateReport& r);
std::string encode_stop_text(const StopRecord& r);
std::string encode_mux_text(const MuxRef& r);
/// A mux reference as indented text (two spaces), for printouts meant for people.
std::string encode_mux_indented(const MuxRef& r);

// ---------------------------------------------------------------------------
// RegistryEntry

/// The parent edge handed to `RegistryEntry::make`.
struct Lineage {
  std::optional<std::string> spawned_by_session;  ///< session of the parent that spawned the agent
  std::optional<std::string> spawned_by_harness;  ///< that parent's harness
  std::optional<std::string> spawned_by_cwd;      ///< that parent's working directory
  std::optional<std::string> lineage_reason;      ///< why the lineage is unproven (no proven parent edge)
  /// A lineage with no parent edge and the given reason.
  static Lineage unproven(std::string reason);
  bool operator==(const Lineage&) const = default;
};

/// One agent session's registry row. Fields are in declaration order, which is
/// also the order in which they are written; `extra` (a JSON object of every key
/// the row does not name, in read order) follows them. Five legacy fields are
/// read but never written. `extra` must never hold one of the named keys.
struct RegistryEntry {
  std::string name;                                      // 1, required
  std::vector<std::string> aliases;                      // 2
  std::string short_id;                                  // 3, the worker/background reference when set
  std::string legacy_provider;                           // 4, legacy: never written
  std::optional<std::string> provider;                   // 5
  std::optional<std::string> model;                      // 6
  std::optional<std::string> model_basis;                // 7
  std::optional<std::string> effort;                     // 8
  std::optional<std::string> liveness;                   // 9
  std::optional<std::string> liveness_measured_at;       // 10
  std::optional<uint8_t> context_used_pct;               // 11
  std::optional<uint64_t> context_used_tokens;           // 12
  std::optional<uint64_t> context_window_tokens;         // 13
  std::optional<uint64_t> tool_calls;                    // 14
  std::optional<uint64_t> tool_errors;                   // 15
  std::optional<std::string> context_measured_at;        // 16
  std::optional<uint32_t> mail_unread;                   // 17
  std::optional<std::string> harness_title;              // 18
  std::string cwd;                                       // 19, required
  std::string project_root;                              // 20
  std::optional<std::string> session_id;                 // 21
  std::optional<std::string> claude_session_uuid;        // 22, legacy: never written
  std::optional<std::string> harness;                    // 23
  std::optional<std::string> harness_session_id;         // 24
  std::vector<std::string> predecessor_session_ids;      // 25
  std::optional<std::string> forked_from_session_id;     // 26
  std::optional<std::string> launch_account;             // 27
  std::optional<std::string> launch_account_source;      // 28
  std::optional<std::string> related_session_id;         // 29
  std::optional<std::string> transcript_path;            // 30
  std::optional<std::string> start_source;               // 31
  std::optional<std::string> node;                       // 32
  std::optional<std::string> node_reason;                // 33
  std::optional<JsonBox> pending_session_row;            // 34, any JSON value, carried whole
  std::optional<std::string> requested_model;            // 35
  std::optional<std::string> requested_provider;         // 36
  std::optional<std::string> requested_effort;           // 37
  std::vector<std::string> harness_args;                 // 38
  std::optional<std::string> route_provider_id;          // 39
  std::optional<std::string> model_name;                 // 40
  std::optional<std::string> account_record_id;          // 41
  std::optional<std::string> messaging_socket_path;      // 42
  std::optional<std::string> codex_session_id;           // 43, legacy: never written
  std::optional<std::string> gemini_session_id;          // 44, legacy: never written
  std::optional<std::string> mcp_channel_id;             // 45, written as null when absent
  std::optional<std::string> host_mode;                  // 46
  std::optional<std::string> cc_session_id;              // 47
  AgentStatus status = AgentStatus::Spawning;            // 48, reads as `live` when missing
  std::optional<std::string> last_message_at;            // 49, written as null when absent
  std::string created_at;                                // 50, always written
  std::optional<uint32_t> pid;                           // 51
  std::optional<uint64_t> pid_start_time;                // 52, microseconds since the epoch
  std::optional<uint32_t> keeper_child_pid;              // 53
  std::optional<std::string> substrate;                  // 54
  std::optional<std::string> log_path;                   // 55, written as null when absent
  std::optional<std::string> last_reconciled_at;         // 56
  std::optional<InsideLegReport> inside_leg;             // 57
  std::optional<std::string> exited_at;                  // 58
  std::optional<StopRecord> stop;                        // 59
  std::optional<MuxRef> mux;                             // 60
  std::optional<ScreenStateReport> screen_state;         // 61
  std::optional<uint32_t> role_level;                    // 62
  std::optional<std::string> role_scope;                 // 63
  std::optional<std::string> role_grantor;               // 64
  std::optional<std::string> route_settings_path;        // 65
  std::optional<std::string> jiv_id;                     // 66
  std::optional<std::string> delivery_policy;            // 67
  std::optional<std::string> sandbox_posture;            // 68
  std::optional<std::string> git_grant;                  // 69
  std::optional<std::string> origin;                     // 70
  std::optional<std::string> spawn_trigger;              // 71
  std::optional<std::string> spawned_by_session;         // 72
  std::optional<std::string> spawned_by_harness;         // 73
  std::optional<std::string> spawned_by_cwd;             // 74
  std::optional<std::string> lineage_kind;               // 75, "child" or "peer"
  std::optional<std::string> lineage_reason;             // 76
  std::optional<std::string> adopted_by_session;         // 77
  std::optional<std::string> resolved_sandbox;           // 78
  std::vector<std::string> granted_writable_roots;       // 79
  std::optional<std::string> requested_permission_mode;  // 80
  std::optional<std::string> turn_policy_source;         // 81
  std::optional<std::string> claude_short_id;            // 82, legacy: never written
  std::optional<std::string> spawn_id;                   // 83
  std::optional<JsonBox> spawn_provenance;               // 84, a JSON object, carried whole
  JsonBox extra;                                         // unknown keys: a JSON object (or null when none)

  /// A new row: the empty row with `harness_session_id` and the lineage's four members set.
  static RegistryEntry make(std::optional<std::string> harness_session_id, const Lineage& lineage);

  /// Carries `legacy_provider` and the per-harness legacy session ids forward.
  void backfill_harness_aliases();
  /// Carries `claude_short_id` into an empty `short_id`; returns the legacy value when it conflicts.
  std::optional<std::string> backfill_short_id();
  /// Moves the row from session `old_id` to `new_id`, remembering the old one;
  /// false (nothing changed) unless the row holds `old_id` and `new_id` is another, non-empty id.
  bool apply_succession(const std::string& old_id, const std::string& new_id);
  /// A row of its own for a session that runs beside this row's: a copy named
  /// `name`, on `new_id`, forked from `predecessor`, without this row's process,
  /// pane, role and per-session records.
  RegistryEntry fork_for_session(const std::string& name, const std::string& new_id,
                                 const std::string& predecessor) const;

  bool operator==(const RegistryEntry&) const = default;
};

/// The JSON keys of the row's named fields, in write order (84 keys).
const std::vector<std::string_view>& entry_keys();
/// True when `key` is one of the row's 84 named keys (exact bytes).
bool is_entry_key(std::string_view key);

/// Reads a row from a parsed JSON object value.
Result<RegistryEntry, DecodeError> decode_entry(const Json& value);
/// Reads a row from the text of one JSON object (a repeated named key is refused).
Result<RegistryEntry, DecodeError> decode_entry_text(std::string_view text);
/// The row as an ordered JSON object: named keys in table order, then `extra`.
Json encode_entry(const RegistryEntry& row);
/// The row as compact JSON text (UTF-8 written as is).
std::string encode_entry_text(const RegistryEntry& row);

namespace detail {

/// Keys that objects repeated in parsed text, by object path ("" root, "/agents/0").
using DuplicateKeys = std::map<std::string, std::vector<std::string>>;

/// Parses JSON text into `out`, noting repeated object keys. A repeated key keeps
/// the position of its first occurrence and the value of its last.
Result<void, DecodeError> parse_noting_duplicates(std::string_view text, Json& out, DuplicateKeys& dups);

/// The path of member `key` (or element `index`) under object path `base`.
std::string child_path(const std::string& base, std::string_view key);
std::string child_path(const std::string& base, size_t index);

/// Reads a row; `dups` (may be null) and `path` tell which named keys the text repeated.
Result<RegistryEntry, DecodeError> decode_entry_at(const Json& value, const DuplicateKeys* dups,
                                                   const std::string& path);

/// The JSON layer's wording for a value of the wrong type: "invalid type: {what}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

}  // namespace detail

}  // namespace jiv::state
