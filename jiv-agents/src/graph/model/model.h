#pragma once
// The typed form of a backlog node row and of the records it carries, with the
// JSON codec between the two. Rows keep their member order; keys the record does
// not know survive a read and are written back after the known ones, and known
// keys holding a value of the wrong type are carried the same way, so that no
// write loses data it read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::backlog::model {

using Json = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

/// The one error of the node model: one text, displayed alone.
struct ModelError {
  std::string text;
  /// The text, whole.
  std::string message() const { return text; }
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

/// A node's lifecycle state; "claimed" reads as the in-progress state.
struct Status {
  enum Value : std::uint8_t { Idea, Design, Ready, InProgress, InReview, Blocked, Deferred, Done, Superseded };
  Value value = Idea;
  constexpr Status() = default;
  constexpr Status(Value v) : value(v) {}  // NOLINT: a Status is its value
  /// The status a word names, compared whole and case-sensitively.
  static Result<Status, ModelError> parse(std::string_view word);
  /// The word written for the status ("in_progress" for the in-progress state).
  std::string_view word() const;
  friend constexpr bool operator==(Status a, Status b) { return a.value == b.value; }
};

/// A node's priority band, p0 the most urgent; "high", "medium", "low" read as p1-p3.
struct Priority {
  enum Value : std::uint8_t { P0, P1, P2, P3 };
  Value value = P2;
  constexpr Priority() = default;
  constexpr Priority(Value v) : value(v) {}  // NOLINT
  /// The priority a word names.
  static Result<Priority, ModelError> parse(std::string_view word);
  /// "p0" to "p3".
  std::string_view word() const;
  friend constexpr bool operator==(Priority a, Priority b) { return a.value == b.value; }
};

// ---------------------------------------------------------------------------
// Sub-records. Each `extras` is an ordered JSON object of the members the
// reader did not take (unknown keys, and known keys of the wrong type).

/// One entry of "progress_notes".
struct Comment {
  OptText ts, text, kind, title, details, difficulty, source, source_session_id, source_harness;
  Json extras = Json::object();
};

/// One entry of "findings"; open while `resolved_at` is absent.
struct Finding {
  std::string finding_id, body;
  OptText created_at, block_cmd, block_excerpt, source_session_id, source_harness, resolved_at, resolved_by_session_id;
  /// Keys of the finding object beyond the nine fields, kept so a write loses nothing.
  Json extras = Json::object();
};

/// One entry of "sessions". An "ended_at" that is present but not text (null
/// among them: ended without a time) is kept in `extras` and written back in place.
struct SessionRecord {
  std::string phase, harness, session_id;
  OptText started_at, ended_at, ended_by;
  std::optional<Json> effort, observed_model, merge_grant;
  Json extras = Json::object();
};

/// One entry of "encounters".
struct Encounter {
  std::string created_at, evidence;
  OptText session_id, voter_key, voter_kind, harness, jiv_id, effort, model;
  Json extras = Json::object();
};

/// One entry of "decisions".
struct DecisionRef {
  OptText decision_id, ts;
  Json extras = Json::object();
};

/// A pull request: the primary one (three top-level keys) or one of "additional_prs".
struct PullRequest {
  std::optional<std::int64_t> number;
  OptText url, merge_status, note;
  Json extras = Json::object();
};

/// One entry of "tasks".
struct NodeTask {
  std::string id;
  OptText status, owner, claimed_at;
  Json extras = Json::object();
};

/// One entry of "cost_sessions": a session's spend in US dollars.
struct CostRecord {
  std::string session_id;
  double cost_usd = 0;
  OptText timestamp;
  Json extras = Json::object();
};

/// One entry of "difficulty_history" (value form) or "priority_history" (from-to form).
struct FieldChange {
  OptText value, from, to, source, ts;
  Json extras = Json::object();
};

/// The deferral, queue and reopen stamps and reasons (top-level keys of the same names).
struct Lifecycle {
  OptText deferred_at, deferred_reason, deferred_kind, queued_at, queued_reason, reopened_at, reopened_reason;
};

/// The node's live claim as shown on the node; never part of the stored row.
struct NodeClaim {
  OptText locked_by, locked_by_harness, locked_by_harness_session, locked_at;
  /// True unless the holder begins with "blueprint-session:".
  bool ordinary_holder = false;
};

/// How the node is dispatched ("dispatch_verb", "dispatch_brief", "model").
struct Dispatch {
  OptText verb, brief, model;
  /// Reads a dispatch object ("verb", "brief", "model"; other keys ignored).
  static Dispatch from_object(const Json& obj);
  /// The dispatch object form, absent fields left out.
  Json to_object() const;
  bool empty() const { return !verb && !brief && !model; }
};

/// Where the node came from: sixteen top-level texts.
struct Provenance {
  OptText source, source_kind, source_project, source_session_id, source_harness, source_cwd, source_node_id,
      source_plan_path, source_inbox_msg, spawned_by_session, spawned_by_harness, spawned_by_cwd, think_session_id,
      think_output_path, origin_evidence, request_origin;
  bool empty() const;
};

/// The "supersession" object.
struct Supersession {
  OptText successor, cause, reason;
  std::optional<std::vector<std::string>> surfaces;
  OptText verified_at;
  std::optional<std::int64_t> evidence_pr;
  std::optional<std::vector<std::string>> matched_surfaces;
  Json extras = Json::object();
};

/// The "ownership_defect" object.
struct OwnershipDefect {
  std::string kind;
  OptText node_id, holder, liveness;
  Json extras = Json::object();
};

/// The node-id lists "blocked_by", "related", "supersedes".
struct Relations {
  std::optional<std::vector<std::string>> blocked_by, related, supersedes;
};

/// One backlog node. Members in the encoder's key order.
struct Node {
  std::string id;
  Status status;
  std::string slug, title;
  Priority priority;
  std::optional<double> rank;
  std::string type;
  OptText parent, project, cwd, domain, size, difficulty, details, plan_path, contained_in, superseded_by, caused_by;
  std::optional<std::int64_t> fixes_pr;
  OptText created_at, touched_at, completed_at, completion_note, session_id;
  std::optional<bool> has_brief, blocks_everything;
  std::optional<double> cost_usd;
  OptText vision_path, artifact_url, archived_at;
  Lifecycle lifecycle;
  NodeClaim claim;
  Dispatch dispatch;
  Provenance provenance;
  std::optional<PullRequest> primary_pr;
  std::optional<std::vector<PullRequest>> additional_prs;
  std::optional<Supersession> supersession;
  std::optional<OwnershipDefect> ownership_defect;
  std::optional<std::vector<std::string>> tags, collisions_acknowledged;
  Relations relations;
  std::optional<std::vector<SessionRecord>> sessions;
  std::optional<std::vector<Comment>> progress_notes;
  std::optional<std::vector<Encounter>> encounters;
  std::optional<std::vector<Finding>> findings;
  std::optional<std::vector<DecisionRef>> decisions;
  std::optional<std::vector<CostRecord>> cost_sessions;
  std::optional<std::vector<FieldChange>> difficulty_history, priority_history;
  std::optional<std::vector<NodeTask>> tasks;
  /// Members of the row the record does not hold, in row order, values as read.
  Json residual = Json::object();
  /// Position in the store's order; never a row key.
  std::int64_t ordinal = 0;

  /// Decodes a node row; strict on the node's own top-level keys.
  static Result<Node, ModelError> from_json(const Json& row);
  /// The same from a row handed over: its residual values move into the node
  /// once the row has decoded (a row that fails is left as it was).
  static Result<Node, ModelError> from_json(Json&& row);
  /// Encodes the node row in the fixed key order, absent values left out.
  Json to_json() const&;
  /// The same row from a node handed over: its texts and residual values move
  /// into the row, and only its claim is left as it was.
  Json to_json() &&;
  /// The row `to_json` gives cut to the members `keep` (sorted) names, in
  /// its order; the members not kept are never built.
  Json to_json_keeping(const std::vector<std::string_view>& keep) const&;
  Json to_json_keeping(const std::vector<std::string_view>& keep) &&;
  /// The object the node tables keep in the `extras` column beside the residual.
  Json residual_json() const;
  /// Merges an `extras` object back into the node (taken over). A refused merge
  /// may leave the node partly merged; callers discard it then.
  Result<void, ModelError> apply_residual(Json extras);
};

/// The 80 top-level keys the node record knows, in table order.
const std::vector<std::string_view>& known_keys();
/// True when `key` is one of the known top-level keys.
bool is_known_key(std::string_view key);

// ---------------------------------------------------------------------------
// Readers of one top-level key of a row (strict) and of a sub-object (lenient).

Result<std::string, ModelError> req_str(const Json& row, std::string_view key);
Result<OptText, ModelError> opt_str(const Json& row, std::string_view key);
Result<std::optional<std::int64_t>, ModelError> opt_i64(const Json& row, std::string_view key);
Result<std::optional<double>, ModelError> opt_f64(const Json& row, std::string_view key);
Result<std::optional<bool>, ModelError> opt_bool(const Json& row, std::string_view key);
/// Any non-null value, copied; never fails.
std::optional<Json> opt_value(const Json& row, std::string_view key);
Result<std::optional<std::vector<std::string>>, ModelError> opt_str_list(const Json& row, std::string_view key);

OptText sub_opt_str(const Json& map, std::string_view key);
std::optional<std::int64_t> sub_opt_i64(const Json& map, std::string_view key);
std::optional<Json> sub_opt_value(const Json& map, std::string_view key);
std::optional<std::vector<std::string>> sub_opt_str_list(const Json& map, std::string_view key);

// ---------------------------------------------------------------------------
// Shared helpers.

/// Compact JSON of the value, cut to its first 80 bytes plus "..." when longer.
std::string short_text(const Json& value);
/// A new object of the row's members under `keys`, in key order (nulls kept).
Result<Json, ModelError> split_part(const Json& row, const std::vector<std::string_view>& keys);
/// The members of `obj` whose key is not in `known`, in order, values as they are.
Json leftovers(const Json& obj, const std::vector<std::string_view>& known);
/// Inserts each non-null member of `extras` (nulls stripped inside) into `map`;
/// a key `map` already holds takes the extras value in place.
void put_extras(Json& map, const Json& extras);
/// A copy without null object members at any depth; array items stay.
Json strip_nulls_value(const Json& value);
/// The UTC timestamp test: non-empty, ends in "Z" or "+00:00", parses as RFC 3339.
bool is_utc_timestamp(std::string_view text);
/// A word in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// ---------------------------------------------------------------------------
// List readers and item writers.

Result<std::optional<std::vector<Comment>>, ModelError> comment_list(const Json& row);
Json comment_to_json(const Comment& c);
Result<std::optional<std::vector<Finding>>, ModelError> finding_list(const Json& row);
Json finding_to_json(const Finding& f);
Result<std::optional<std::vector<SessionRecord>>, ModelError> session_list(const Json& row);
Json session_to_json(const SessionRecord& s);
Result<std::optional<std::vector<Encounter>>, ModelError> encounter_list(const Json& row);
Json encounter_to_json(const Encounter& e);
Result<std::optional<std::vector<DecisionRef>>, ModelError> decision_list(const Json& row);
Json decision_to_json(const DecisionRef& d);
/// The primary pull request and "additional_prs" of a row.
Result<std::pair<std::optional<PullRequest>, std::optional<std::vector<PullRequest>>>, ModelError> pr_list(
    const Json& row);
Result<PullRequest, ModelError> pr_from_json(const Json& item);
Json pr_to_json(const PullRequest& p);
Result<std::optional<std::vector<NodeTask>>, ModelError> task_list(const Json& row);
Json task_to_json(const NodeTask& t);
Result<std::optional<std::vector<CostRecord>>, ModelError> cost_list(const Json& row);
Json cost_to_json(const CostRecord& c);
/// A field history under `key`, in the from-to form when `from_to` is set.
Result<std::optional<std::vector<FieldChange>>, ModelError> history_list(const Json& row, std::string_view key,
                                                                         bool from_to);
Json field_change_to_json(const FieldChange& f);
/// The ownership defect object form (kind, node_id, holder, liveness, extras).
Json ownership_defect_to_json(const OwnershipDefect& d);
/// The supersession object form.
Json supersession_to_json(const Supersession& s);

}  // namespace jiv::backlog::model
