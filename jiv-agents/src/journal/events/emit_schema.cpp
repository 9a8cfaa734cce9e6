/*
 * Builds one JSON document that describes the event envelope, the agent status record, the known
 * event kinds and the data limits, and prints it to stdout. Sources and their pattern come from
 * the validator's schema and the limits from events_limits, while the kinds, status names and
 * remaining shape rules are written out here. Small helpers make the recurring fragments, one
 * function builds each larger section, and emit_schema_json joins them for run_emit_schema to
 * print. The JSON type keeps insertion order, so the order of assignments is the order of the
 * output.
 */
#include "journal/events/emit_schema.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "journal/event_store/validate.h"
#include "journal/events/events_limits.h"

namespace jiv::events {

using Json = nlohmann::ordered_json;

namespace {

// The size is written out, so it must change together with the list: too small does not compile,
// and too large leaves empty names at the end that would be emitted too. The list order is also
// the order in the document.
constexpr std::array<std::string_view, 159> kKnownEventKinds{
    "sandbox_denial",
    "sandbox_ingest",
    "session_satisfied",
    "human_touch",
    "triage_applied",
    "pr_watch_draft_flip",
    "operator_question",
    "decision_span",
    "agent_spawned",
    "agent_spawn_accepted",
    "agent_spawn_refused",
    "agent_revived",
    "graph_render_failed",
    "graph_archive_swept",
    "agent_convert_phase",
    "version_skew",
    "agent_stopped",
    "agent_stop_claims_released",
    "agent_stop_refused",
    "agent_exited",
    "row_lifecycle_observed",
    "agent_removed",
    "agent_renamed",
    "agent_model_changed",
    "agent_effort_changed",
    "agent_posture_changed",
    "session_aliases_merged",
    "merge_cleanup_requested",
    "merge_cleanup_skipped",
    "merge_cleanup_completed",
    "merge_cleanup_refused",
    "merge_cleanup_held",
    "merge_cleanup_expired",
    "merge_reaper_stopped",
    "agent_inconsistent",
    "agent_ask_done",
    "codex_turn_error",
    "quiet_worker_nudge",
    "quiet_worker_recovery",
    "quiet_worker_error",
    "agent_create_no_session",
    "agent_orphan_reaped",
    "agent_orphan_state_archived",
    "orphan_test_binary_reaped",
    "orphan_owner_server_reaped",
    "agent_late_bind",
    "agent_late_bind_failed",
    "agent_row_reaped",
    "retire_holds",
    "row_liveness_drift",
    "state_reap",
    "graph_write_gate",
    "registry_row_removed",
    "registry_rows_lost",
    "orphan_reap_sweep",
    "worktree_sweep",
    "stale_sweep",
    "question_sweep",
    "park_sweep",
    "pr_watch_unparked",
    "node_failed",
    "worktree_removed",
    "bg_worker_terminal_stopped",
    "pr_nudge_sent",
    "pr_nudge_escalated",
    "pr_nudge_paused",
    "worker_reap_refused",
    "burn_watch_wake",
    "burn_watch_escalated",
    "loop_check_watch_expiry_wake",
    "agent_spawn_failed",
    "codex_thread_resumed_without_state_grant",
    "agent_stop_error",
    "agent_spawn_cwd_fallback",
    "agent_stream_claim_unavailable",
    "channel_registered",
    "daemon_started",
    "daemon_exited",
    "daemon_idle_pending_exit",
    "daemon_drift_pending_exit",
    "daemon_shutting_down",
    "daemon_socket_lost",
    "daemon_state",
    "daemon_recovery_error",
    "daemon_recovery_interrupted_temp",
    "daemon_exe_fingerprint_unavailable",
    "drive_attached",
    "drive_detached",
    "drive_crashed",
    "drive_force_close_timeout",
    "drive_keystroke_stepped",
    "drive_refused_busy_elsewhere",
    "drive_takeover_after_stale",
    "drive_watch_input_rejected",
    "reconcile_deferred",
    "reconcile_done",
    "reconcile_error",
    "lead_armed",
    "lead_checkin",
    "lead_dispatch_exception",
    "lead_wake",
    "worker_wake",
    "lead_goal_resumed",
    "lead_term",
    "agent_team_vacated",
    "team_succession_reverted",
    "team_succession_announced",
    "team_succession_announce_failed",
    "team_succession_transferred",
    "team_succession_verified",
    "team_succession_released",
    "team_succession_release_unproven",
    "team_succession_retro_filed",
    "team_succession_retro_unmeasured",
    "startup_reconcile_done",
    "startup_reconcile_failed",
    "truth_warm_done",
    "keeper_sweep_done",
    "keeper_sweep_failed",
    "keeper_sweep_budget_exhausted",
    "keeper_socket_unlinked",
    "keeper_socket_silent_no_row",
    "keeper_socket_orphan",
    "keeper_row_dead",
    "keeper_row_wedged",
    "keeper_row_rebound",
    "keeper_row_superseded",
    "keeper_row_terminal_socket_live",
    "store_socket_unlinked",
    "store_seat_lock_unlinked",
    "agent_deliver_injected",
    "agent_deliver_demoted",
    "agent_deliver_status_write_failed",
    "agent_raw_inject",
    "agent_mail_drained",
    "review_invocation",
    "active_backlog_task_crashed",
    "active_backlog_mission_retired",
    "dispatch_deferred",
    "control_plane_tick",
    "evals_scheduled_run",
    "evals_stale",
    "scratch_shape_observed",
    "scratch_shape_filed",
    "event_payload_too_large",
    "inside_leg_report",
    "inside_leg_report_dropped",
    "session_report_stored",
    "session_report_dropped",
    "role_manifest_arm_failed",
    "inside_leg_completed",
    "inside_leg_report_buffered",
    "inside_leg_buffer_flushed",
    "codex_thread_inside_leg",
    "screen_state_change",
    "pr_heal_tick",
    "pr_heal_flake",
    "pr_heal_pr",
    "daemon_fleet_scope",
};

// The names of AgentStatus, in declaration order. The registry's own enum
// lives above the journal, so the document keeps its words here.
constexpr std::array<std::string_view, 10> kStatusNames{"spawning",   "ready",    "idle",   "busy",   "live",
                                                        "restarting", "orphaned", "failed", "exited", "permanent_dead"};

// The inner braces make a key and value pair, which the JSON library turns into an object such as
// {"type": "string"}.
Json prop(std::string_view type) { return Json{{"type", type}}; }

// Gives a type list such as ["string", "null"]: the member may hold null, which is separate from
// whether it may be left out.
Json nullable(std::string_view type) { return Json{{"type", Json::array({type, "null"})}}; }

Json strings(std::initializer_list<std::string_view> names) {
  Json a = Json::array();
  for (auto n : names) a.push_back(n);
  return a;
}

// The sources listed here are the ones the validator itself enforces, so a source added to its
// schema appears in this output with no edit here.
Json envelope_schema() {
  const auto& schema = event_store::validate::schema();
  // A copy, because the schema is shared and read-only; sorting makes the output independent of
  // the order in which the sources are stored.
  std::vector<std::string> sources = schema.allowed_sources;
  std::sort(sources.begin(), sources.end());
  Json any_of = Json::array();
  any_of.push_back(Json{{"enum", sources}});
  // The second alternative carries a single pattern, the first in the schema, for sources that are
  // not fixed names.
  any_of.push_back(Json{{"pattern", schema.source_patterns.empty() ? std::string() : schema.source_patterns.front()}});

  Json props = Json::object();
  props["ts"] =
      Json{{"type", "string"}, {"description", "UTC RFC3339 timestamp with millisecond precision and Z suffix"}};
  props["type"] =
      Json{{"type", "string"},
           {"description", "Event type name; the daemon kinds live in KNOWN_EVENT_KINDS (see event_kinds below)"}};
  Json source = Json::object();
  // Needed beside anyOf, because in JSON Schema a pattern constrains only strings; without it a
  // number such as 7 would satisfy the second alternative.
  source["type"] = "string";
  source["anyOf"] = std::move(any_of);
  source["description"] =
      "Producer identity: a fixed-string source or a per-agent worker (worker:<id> / stream-worker:<id>)";
  props["source"] = std::move(source);
  props["data"] = Json{{"type", "object"}, {"description", "Per-type payload object"}};

  Json e = Json::object();
  e["$comment"] =
      "Unified events.jsonl envelope. Emitted by crates/jiv-agents/src/events; structurally equal to "
      "schemas/events-v3.json after doc-key stripping (the parity gate diffs them).";
  e["type"] = "object";
  e["required"] = strings({"ts", "type", "source", "data"});
  e["properties"] = std::move(props);
  // Extra top-level members are allowed, in line with the validator, which also lets them through.
  e["additionalProperties"] = true;
  return e;
}

// Describes the terminal part of a status record. The drive fields are nullable in general and
// tightened by the if/then pair when a drive is active.
Json pty_schema() {
  Json props = Json::object();
  props["active"] = prop("boolean");
  // A default in JSON Schema is only an annotation; drive_active is still listed as required
  // below.
  props["drive_active"] = Json{{"type", "boolean"}, {"default", false}};
  props["drive_session_id"] = nullable("string");
  props["drive_mode"] = nullable("string");
  props["last_heartbeat_at_monotonic_ns"] = nullable("integer");

  Json when = Json::object();
  when["properties"] = Json{{"drive_active", Json{{"const", true}}}};
  // Without this, an object lacking drive_active would meet the condition, since properties says
  // nothing about absent members, and the stricter branch would apply to it.
  when["required"] = strings({"drive_active"});
  // A drive in progress must name its session and mode.
  Json then = Json::object();
  then["required"] = strings({"drive_session_id", "drive_mode"});
  // Being required is not enough, because the general rules let both members be null; here they
  // are narrowed to plain strings.
  then["properties"] = Json{{"drive_session_id", prop("string")}, {"drive_mode", prop("string")}};

  Json p = Json::object();
  p["type"] = "object";
  p["required"] = strings({"active", "drive_active"});
  p["properties"] = std::move(props);
  // This looks only at the properties listed beside it, so a member named just in the then branch
  // would still be refused. New members have to be added to props as well.
  p["additionalProperties"] = false;
  p["if"] = std::move(when);
  p["then"] = std::move(then);
  return p;
}

Json status_schema() {
  Json status_enum = Json::array();
  for (auto n : kStatusNames) status_enum.push_back(n);
  Json props = Json::object();
  // Fixed to 1, so a record with another version fails validation outright.
  props["schema_version"] = Json{{"type", "integer"}, {"const", 1}};
  props["short_id"] = prop("string");
  props["status"] = Json{{"type", "string"}, {"enum", std::move(status_enum)}};
  props["ready"] = Json{{"type", "boolean"}, {"default", false}};
  props["last_message_at"] = nullable("string");
  props["last_reply"] = nullable("string");
  props["restart_count"] = Json{{"type", "integer"}, {"minimum", 0}, {"default", 0}};
  props["last_restart_at"] = nullable("string");
  // Exactly one branch can match, as the first accepts only null and the second only an object.
  props["pty"] = Json{{"oneOf", Json::array({prop("null"), pty_schema()})}};

  Json s = Json::object();
  s["$comment"] = "AgentState schema v1. Derived from crates/jiv-agents/src/state AgentState struct.";
  s["type"] = "object";
  // Only these three must be present. The other members may be missing, and their defaults merely
  // tell a reader what to assume.
  s["required"] = strings({"schema_version", "short_id", "status"});
  s["properties"] = std::move(props);
  // Unknown members are refused, so a field added to the status record must be added to props too,
  // or records that carry it will fail.
  s["additionalProperties"] = false;
  return s;
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::span<const std::string_view> known_event_kinds() { return kKnownEventKinds; }

Json emit_schema_json() {
  const auto& limits = events_limits::limits();
  Json kinds = Json::array();
  for (auto k : kKnownEventKinds) kinds.push_back(k);
  Json doc = Json::object();
  doc["envelope"] = envelope_schema();
  doc["status"] = status_schema();
  doc["event_kinds"] = std::move(kinds);
  // The limits are read from the shared limits object instead of being repeated as numbers here.
  doc["limits"] = Json{{"max_data_bytes", limits.max_data_bytes}, {"data_size_encoding", limits.data_size_encoding}};
  return doc;
}

// Returns a process-style code: 0 after printing, 1 if the JSON library throws.
int run_emit_schema() {
  std::string text;
  try {
    // The whole text is built before anything is written, so a failure leaves stdout empty and
    // puts the reason on stderr. Exceptions of other types pass on to the caller.
    text = json_text::indented_dumps(emit_schema_json(), 2, /*ensure_ascii=*/false);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "jiv-agents --emit-schema: serialization error: %s\n", e.what());
    return 1;
  }
  text += '\n';
  // Writes by length, so the bytes go out as they are, without format handling.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace jiv::events
