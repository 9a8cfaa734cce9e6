#pragma once
// Judging an envelope against the embedded events schema before it is stored,
// and the small value renderers and predicates its refusal messages use.
//
// Values quoted in refusals are written in Python literal notation (None,
// 'text', [1, 2]) so the messages read the same as the rest of the journal.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::event_store::validate {

using Json = nlohmann::ordered_json;

// ---- value rendering ----

/// A JSON value in Python literal notation (None, True, 'text', [1, 2], {'k': 1.0}).
std::string py_repr(const Json& v);
/// A string as a single-quoted Python literal.
std::string py_repr_str(std::string_view s);
/// A string's own text; any other value through py_repr.
std::string py_value_str(const Json& v);
/// The values as a Python list, in the given order.
std::string py_value_list(const std::vector<Json>& items);
/// The strings sorted by bytes, as a Python list.
std::string py_sorted_strs(std::vector<std::string> items);
/// The strings as a Python list, in the given order.
std::string py_str_list(const std::vector<std::string>& items);

// ---- predicates over possibly absent values (nullptr = absent) ----

/// Python truthiness: absent, null, false, 0, "", [] and {} are false.
bool truthy(const Json* v);
/// A whole number of at least 0 (integers, or finite floats without fraction).
bool is_nonneg_integral(const Json* v);

/// A strict UTC time as utc_timestamp reads it; compares field by field.
struct UtcTime {
  std::int64_t year = 0;
  std::uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
  auto operator<=>(const UtcTime&) const = default;
};
/// YYYY-MM-DDTHH:MM:SS[.f{1,6}](Z|+00:00), checked against the calendar.
std::optional<UtcTime> utc_timestamp(const Json* v);
/// Number of elements of data.scope when it is an array, else 0.
std::size_t scope_len(const Json& data);
/// An array of 1..max_items strings, each 1..max_len bytes.
bool bounded_str_list(const Json* v, std::size_t max_items, std::size_t max_len);

/// Looks a member up; nullptr when `obj` is not an object or lacks it.
const Json* member(const Json& obj, std::string_view key);

// ---- the schema ----

/// The rules of one event type.
struct TypeSpec {
  std::vector<std::string> sources;    ///< who may emit it; empty = any known source
  std::vector<std::string> required;   ///< data fields that must be present, in check order
  std::vector<std::string> forbidden;  ///< data fields that must be absent, in check order
  /// Allowed values per data field (ordered by key); read by the family rules.
  std::vector<std::pair<std::string, std::vector<Json>>> enums;
};

/// Envelope rules of the task protocol types.
struct ProtocolFamily {
  std::vector<std::string> types;
  std::vector<std::string> envelope_allowed;
  std::vector<std::string> envelope_required;
  std::vector<std::string> outcome_enum;
  std::vector<std::string> outcome_present_on;
  std::int64_t version = 0;
};

/// The decoded events schema document.
struct EventsSchema {
  std::vector<std::string> envelope_required;
  std::vector<std::string> allowed_sources;
  std::vector<std::string> source_patterns;
  std::uint64_t max_data_bytes = 0;
  std::vector<std::string> gates;
  ProtocolFamily protocol_family;
  std::map<std::string, TypeSpec> event_types;  ///< byte order of names
};

/// Why a schema document does not decode, or why an envelope is refused.
struct ValidationError {
  std::string text;

  std::string message() const { return text; }
};

/// Decodes a schema document; the message says what is wrong.
Result<EventsSchema, ValidationError> parse_schema(std::string_view text);

/// The process-wide schema, decoded from the embedded document on first use.
/// A broken embedded document stops the process (it marks a broken build).
const EventsSchema& schema();

/// The embedded schema without its event types: the envelope rules, sources,
/// patterns, cap, gates and protocol family. Cheap: the types are not decoded.
const EventsSchema& envelope_schema();

/// The rules of one event type of the embedded schema, decoded on first use;
/// null for an unknown type. The reference stays valid for the process.
const TypeSpec* type_spec_of(const std::string& name);

/// True when a source pattern of the schema matches `source`.
bool source_matches_pattern(std::string_view source);

// ---- judging ----

/// Size of `data` in the "compact-json-ascii-v1" measure: its compact JSON with
/// every character from U+007F up counted as its \u escape (6 bytes, 12 for a
/// character outside the BMP). The emitter and the validator both use this.
std::uint64_t data_size(const Json& data);

/// data_size of the value whose compact JSON (not ASCII-escaped) is `compact`,
/// for a caller that has already written that text.
std::uint64_t compact_text_size(std::string_view compact);

/// Refuses data larger than the schema's max_data_bytes.
Result<void, ValidationError> serialization_cap(const Json& data);

/// Judges one parsed envelope; the refusal is the first failed check's message.
Result<void, ValidationError> validate_envelope(const Json& envelope);

/// The verdict on one envelope line as a whole.
struct LineVerdict {
  enum class Kind { valid, rejected, malformed };
  Kind kind = Kind::valid;
  std::string message;  ///< empty when valid
};

/// Parses the line and, for an object, runs validate_envelope: rejected with the
/// refusal text, malformed when it is not JSON or not an object.
LineVerdict judge_line(std::string_view line);

// ---- family rules ----
// Each rule has no objection to a type outside its own family; for its own it
// answers the first failed step's message. `data` is the envelope's data (an
// empty object when it was null), `envelope` the whole envelope.

/// The allowed values of one field of a type (`enums` of its TypeSpec).
using Enums = std::vector<std::pair<std::string, std::vector<Json>>>;

/// One enumerated data field: present and equal to a listed value.
Result<void, ValidationError> field_enum_rule(std::string_view type, const Json& data, const Enums& enums,
                                              std::string_view field);
/// The pid and pid_unavailable pairing of every "claim_" type.
Result<void, ValidationError> claim_pid_rules(std::string_view type, const Json& data);
/// The envelope members of the task protocol types (v, outcome, allowed keys).
Result<void, ValidationError> protocol_family_rules(std::string_view type, const Json& envelope);
/// failover_swapped: daemon only, a short id, and a reason unless redispatched.
Result<void, ValidationError> failover_rules(std::string_view type, const Json& data, const Json& source);
/// The small enumerated fields of termination, human_touch, decision_span and the rest.
Result<void, ValidationError> small_enum_rules(std::string_view type, const Json& data, const TypeSpec& spec);
/// mail_escalation: its reason.
Result<void, ValidationError> mail_escalation_rule(std::string_view type, const Json& data, const Enums& enums);
/// gate_escape: its reason.
Result<void, ValidationError> gate_escape_rule(std::string_view type, const Json& data, const Enums& enums);
/// post_merge_dispatch_receipt: its phase, then its route.
Result<void, ValidationError> post_merge_rule(std::string_view type, const Json& data, const Enums& enums);

// ---- evidence rules: totals, counts, orderings and digests recomputed ----

/// context_snapshot: the manifest's sums, hashes and completeness.
Result<void, ValidationError> context_snapshot_rules(std::string_view type, const Json& data);
/// verification_receipt: stamps, command, scope, step counts, mode and result.
Result<void, ValidationError> verification_receipt_rules(std::string_view type, const Json& envelope, const Json& data,
                                                         const TypeSpec& spec);
/// review_attestation: verdict, counts, findings and dispositions.
Result<void, ValidationError> review_attestation_rules(std::string_view type, const Json& data, const TypeSpec& spec);
/// worktree_overlap_observed: sorted peers and the id derived from the fields.
Result<void, ValidationError> worktree_overlap_rules(std::string_view type, const Json& data);

/// The id of a worktree overlap: SHA-256 (lower-case hex) of the compact JSON
/// array [repository, worktree, observer, [peers as a sorted set]].
std::string overlap_observation_id(std::string_view repository_key, std::string_view worktree_key,
                                   std::string_view observer_session_id, const std::vector<std::string>& peers);

}  // namespace jiv::event_store::validate
