// The per-family rules the validator runs after its generic checks: claim
// pids, the task protocol envelope, failover, the small enumerated fields, mail
// escalation, gate escapes and post-merge receipts; then the evidence events,
// whose stated totals, counts, orderings and digests are recomputed from their
// own data.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/schema.h"
#include "journal/event_store/validate.h"

namespace jiv::event_store::validate {

namespace {

// Lets repr_or_none print None for a missing field, the same as for a null one.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// The result points into enums and stays valid only while the TypeSpec behind it does. Null means
// the field has no list at all, which some callers treat differently from a value that is not
// listed.
const std::vector<Json>* enum_list(const Enums& enums, std::string_view field) {
  for (const auto& [k, v] : enums)
    if (k == field) return &v;
  return nullptr;
}

// Compares as JSON values: 1 and 1.0 are equal, while 1 and the string "1" are not.
bool listed(const std::vector<Json>& allowed, const Json& v) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const Json& a) { return a == v; });
}

bool listed(const std::vector<std::string>& allowed, std::string_view s) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

std::string repr_or_none(const Json* v) { return py_repr(v ? *v : null_json()); }

ValidationError refuse(std::string text) { return ValidationError{std::move(text)}; }

// "unknown {type} data.{field}: ..." of a field checked only when present.
Result<void, ValidationError> optional_enum(std::string_view type, const Json& data, const Enums& enums,
                                            std::string_view field) {
  const Json* v = member(data, field);
  // Only an absent field is let off. A null value is checked like any other, and a field without a
  // declared list is refused as soon as it is present.
  if (!v) return {};
  static const std::vector<Json> kNone;
  const std::vector<Json>* allowed = enum_list(enums, field);
  if (allowed && listed(*allowed, *v)) return {};
  return Err(refuse(fmt::format("unknown {} data.{}: {} (allowed: {})", type, field, py_repr(*v),
                                py_value_list(allowed ? *allowed : kNone))));
}

bool non_blank(const Json* v) {
  return v && v->is_string() && !text::trim(v->get_ref<const std::string&>(), text::Blanks::Unicode).empty();
}

}  // namespace

Result<void, ValidationError> field_enum_rule(std::string_view type, const Json& data, const Enums& enums,
                                              std::string_view field) {
  static const std::vector<Json> kNone;
  const std::vector<Json>* allowed = enum_list(enums, field);
  const Json* v = member(data, field);
  // Unlike optional_enum this also refuses an absent field. A type whose schema declares no list,
  // or an empty one, for the field has every value refused, so a rule that names a field needs its
  // list in the schema.
  if (v && allowed && !allowed->empty() && listed(*allowed, *v)) return {};
  return Err(refuse(fmt::format("unknown {} data.{}: {} (allowed: {})", type, field, repr_or_none(v),
                                py_value_list(allowed ? *allowed : kNone))));
}

Result<void, ValidationError> claim_pid_rules(std::string_view type, const Json& data) {
  if (type.rfind("claim_", 0) != 0) return {};
  const Json* pid = member(data, "pid");
  // Without a pid member nothing is checked here, not even pid_unavailable; a type that needs pid
  // has to list it as required in the schema.
  if (!pid) return {};
  const Json* unavailable = member(data, "pid_unavailable");
  if (unavailable && !unavailable->is_boolean())
    return Err(refuse(fmt::format("event type {} pid_unavailable must be boolean", type)));
  bool declared_unavailable = unavailable && unavailable->get<bool>();
  // With pid 41, pid_unavailable may be absent or false, and true is refused as a contradiction.
  if (!pid->is_null()) {
    if (declared_unavailable)
      return Err(refuse(fmt::format("event type {} pid_unavailable=true requires pid=null", type)));
    return {};
  }
  // A claim without a pid must say so and carry its own expiry, since nothing
  // else can tell when it is stale.
  const Json* expires = member(data, "expires_at");
  // A null pid passes with pid_unavailable true and a non-null expires_at. The form of expires_at
  // is not looked at here.
  if (declared_unavailable && expires && !expires->is_null()) return {};
  return Err(refuse(fmt::format("event type {} null pid requires pid_unavailable=true and expires_at", type)));
}

Result<void, ValidationError> protocol_family_rules(std::string_view type, const Json& envelope) {
  const ProtocolFamily& pf = envelope_schema().protocol_family;
  if (!listed(pf.types, type)) return {};
  // The order of the steps decides the message: missing fields, then unknown ones, then v, then
  // outcome.
  for (const auto& name : pf.envelope_required) {
    if (!member(envelope, name))
      return Err(refuse(fmt::format("event type {} missing required envelope field: {}", type, name)));
  }
  std::vector<std::string> unknown;
  for (auto it = envelope.begin(); it != envelope.end(); ++it)
    if (!listed(pf.envelope_allowed, it.key())) unknown.push_back(it.key());
  if (!unknown.empty()) {
    return Err(refuse(fmt::format("event type {} has unknown envelope field(s): {} (allowed: {})", type,
                                  py_sorted_strs(unknown), py_sorted_strs(pf.envelope_allowed))));
  }
  const Json* v = member(envelope, "v");
  // Compares as doubles and lets booleans count as 1 and 0, in the manner of Python. For version 1
  // the values 1, 1.0 and true pass, while the string "1" and a missing v are refused.
  const double want = static_cast<double>(pf.version);
  bool v_ok = false;
  if (v && v->is_number()) v_ok = v->get<double>() == want;
  if (v && v->is_boolean()) v_ok = (v->get<bool>() ? 1.0 : 0.0) == want;
  if (!v_ok)
    return Err(refuse(fmt::format("event type {} envelope v must be {} (got {})", type, pf.version, repr_or_none(v))));
  const Json* outcome = member(envelope, "outcome");
  // outcome must be present on the listed types and absent on the other protocol types. A null
  // outcome counts as present, so it is refused on both sides: here as a non-string, below as a
  // field that must not be there.
  if (listed(pf.outcome_present_on, type)) {
    if (!outcome) return Err(refuse(fmt::format("event type {} requires envelope field: outcome", type)));
    if (!outcome->is_string() || !listed(pf.outcome_enum, outcome->get_ref<const std::string&>())) {
      return Err(refuse(fmt::format("unknown {} outcome: {} (allowed: {})", type, py_repr(*outcome),
                                    py_sorted_strs(pf.outcome_enum))));
    }
  } else if (outcome) {
    return Err(refuse(fmt::format("event type {} must not carry envelope field outcome (allowed only on {})", type,
                                  py_sorted_strs(pf.outcome_present_on))));
  }
  return {};
}

Result<void, ValidationError> failover_rules(std::string_view type, const Json& data, const Json& source) {
  if (type != "failover_swapped") return {};
  // Only the daemon swaps a failed dispatch, whatever the source patterns admit.
  if (!source.is_string() || source.get_ref<const std::string&>() != "daemon")
    return Err(refuse("failover_swapped source must be daemon"));
  const Json* short_id = member(data, "short_id");
  if (!short_id || !short_id->is_string() || short_id->get_ref<const std::string&>().empty())
    return Err(refuse("failover_swapped short_id must be a non-empty string"));
  const Json* redispatched = member(data, "redispatched");
  if (!redispatched || !redispatched->is_boolean()) return Err(refuse("failover_swapped redispatched must be boolean"));
  if (redispatched->get<bool>()) return {};
  const Json* reason = member(data, "reason");
  // The reason need not be a string: 5 is judged by its text and passes. Null, false, 0 and the
  // empty string fail as falsy, and a string of blanks fails after trimming.
  bool named = reason && !reason->is_null() && truthy(reason) &&
               !text::trim(py_value_str(*reason), text::Blanks::Unicode).empty();
  if (!named) return Err(refuse("failover_swapped with redispatched=false must name a reason"));
  return {};
}

Result<void, ValidationError> small_enum_rules(std::string_view type, const Json& data, const TypeSpec& spec) {
  const Enums& enums = spec.enums;
  // JIV_TRY leaves the lambda at the first refusal, so the order of the names decides which field
  // is reported when several are wrong.
  auto fields = [&](std::initializer_list<std::string_view> names) -> Result<void, ValidationError> {
    for (auto f : names) JIV_TRY(field_enum_rule(type, data, enums, f));
    return {};
  };
  if (type == "termination") return fields({"reason"});
  if (type == "human_touch") return fields({"source", "resolution"});
  if (type == "operator_submit") return fields({"via", "resolution"});
  if (type == "session_satisfied" || type == "auto_complete_triggered") return fields({"source"});
  if (type == "skill_eval_finding") return fields({"dimension", "verdict"});
  if (type == "decision_span") {
    const Json* kind = member(data, "span_kind");
    // The list is read here rather than through field_enum_rule, which refuses every value when no
    // list is declared.
    const std::vector<Json>* allowed = enum_list(enums, "span_kind");
    static const std::vector<Json> kNone;
    // Without a declared list any present span kind passes.
    bool ok = kind && (!allowed || allowed->empty() || listed(*allowed, *kind));
    if (!ok) {
      return Err(refuse(fmt::format("unknown decision_span data.span_kind: {} (allowed: {})", repr_or_none(kind),
                                    py_value_list(allowed ? *allowed : kNone))));
    }
    // route and class may be left out, but a given value must be listed.
    JIV_TRY(optional_enum(type, data, enums, "route"));
    return optional_enum(type, data, enums, "class");
  }
  if (type == "transition_rejected") {
    for (auto f : {"kind", "event", "from"}) JIV_TRY(optional_enum(type, data, enums, f));
    return {};
  }
  if (type == "phase_transition") {
    const Json* gate = member(data, "gate");
    // An absent or falsy gate is no fault here; validate_envelope has already refused one that
    // goes with a truthy gate_bearing.
    if (!truthy(gate)) return {};
    const auto& gates = envelope_schema().gates;
    if (!gate->is_string() || !listed(gates, gate->get_ref<const std::string&>()))
      return Err(refuse(fmt::format("unknown gate: {} (allowed: {})", py_repr(*gate), py_sorted_strs(gates))));
    return {};
  }
  if (type == "mission_complete") {
    const std::vector<Json>* allowed = enum_list(enums, "status");
    // Without a declared list the status is not checked, not even for being present.
    if (!allowed || allowed->empty()) return {};
    const Json* status = member(data, "status");
    if (status && listed(*allowed, *status)) return {};
    return Err(refuse(fmt::format("unknown status: {} (allowed: {})", repr_or_none(status), py_value_list(*allowed))));
  }
  return {};
}

Result<void, ValidationError> mail_escalation_rule(std::string_view type, const Json& data, const Enums& enums) {
  if (type != "mail_escalation") return {};
  return field_enum_rule(type, data, enums, "reason");
}

Result<void, ValidationError> gate_escape_rule(std::string_view type, const Json& data, const Enums& enums) {
  if (type != "gate_escape") return {};
  return field_enum_rule(type, data, enums, "reason");
}

Result<void, ValidationError> post_merge_rule(std::string_view type, const Json& data, const Enums& enums) {
  if (type != "post_merge_dispatch_receipt") return {};
  JIV_TRY(field_enum_rule(type, data, enums, "phase"));
  return field_enum_rule(type, data, enums, "route");
}

// ---- evidence rules ----

namespace {

// Largest integer a JSON reader in any language keeps exactly (2^53 - 1).
constexpr double kMaxSafeInteger = 9007199254740991.0;

// The value must already be known to be a number, because get throws on other kinds; callers test
// is_nonneg_integral first. Integers above 2^53 may be rounded.
double value_of(const Json& v) { return v.get<double>(); }

bool is_hex(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

bool hex_string(const Json* v, std::size_t n, bool upper_too) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s.size() == n && std::all_of(s.begin(), s.end(), [&](char c) { return is_hex(c, upper_too); });
}

bool non_empty_string(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

bool one_of(const Json* v, std::initializer_list<std::string_view> names) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return s == n; });
}

// A whole number from 0 to 2^53 - 1, also when written with a zero fraction.
bool safe_count(const Json& v) { return is_nonneg_integral(&v) && value_of(v) <= kMaxSafeInteger; }

bool string_or_null(const Json* v) { return !v || v->is_null() || v->is_string(); }

// blocking, has_required_fields and a non-blank finding_key are mandatory, while category and
// verdict may be absent or null. Other members are ignored.
bool finding_ok(const Json& f) {
  if (!f.is_object()) return false;
  const Json* blocking = member(f, "blocking");
  const Json* required = member(f, "has_required_fields");
  return blocking && blocking->is_boolean() && required && required->is_boolean() &&
         non_blank(member(f, "finding_key")) && string_or_null(member(f, "category")) &&
         string_or_null(member(f, "verdict"));
}

// allowed is null when the schema declares no list, and then no disposition passes.
bool disposition_ok(const Json& d, const std::vector<Json>* allowed) {
  if (!d.is_object()) return false;
  const Json* kind = member(d, "disposition");
  return non_blank(member(d, "finding_key")) && kind && allowed && listed(*allowed, *kind) &&
         non_blank(member(d, "reason"));
}

}  // namespace

// Recomputes the stated figures from source_manifest in one chain: the observed entries give the
// byte sum and the hash list, the sum gives the token estimate, and the joined hashes give
// context_hash. An empty manifest is allowed and leads to 0 bytes, 0 tokens, an empty
// source_hashes, no context_hash and measurement_complete false.
Result<void, ValidationError> context_snapshot_rules(std::string_view type, const Json& data) {
  if (type != "context_snapshot") return {};
  if (!non_blank(member(data, "session_id"))) return Err(refuse("context_snapshot session_id cannot be empty"));
  const Json* harness = member(data, "harness");
  if (!one_of(harness, {"claude", "codex", "gemini"}))
    return Err(refuse("unknown context_snapshot harness: " + repr_or_none(harness)));
  const Json* entry = member(data, "entry_state");
  if (!one_of(entry, {"startup", "resume", "clear", "post_compact"}))
    return Err(refuse("unknown context_snapshot entry_state: " + repr_or_none(entry)));
  const Json* manifest = member(data, "source_manifest");
  if (!manifest || !manifest->is_array() ||
      !std::all_of(manifest->begin(), manifest->end(), [](const Json& e) { return e.is_object(); }))
    return Err(refuse("context_snapshot source_manifest must contain objects"));
  const Json* errors = member(data, "measurement_errors");
  // The list may be left out, but null is refused because it is not an array.
  if (errors && (!errors->is_array() ||
                 !std::all_of(errors->begin(), errors->end(), [](const Json& e) { return e.is_string(); })))
    return Err(refuse("context_snapshot measurement_errors must contain strings"));

  // Holds pointers into the manifest, which stays unchanged during the check. Entries with another
  // status or none add nothing to the sums and only keep the snapshot from being complete.
  std::vector<const Json*> observed;
  for (const auto& e : *manifest) {
    const Json* status = member(e, "status");
    if (status && status->is_string() && status->get_ref<const std::string&>() == "observed") observed.push_back(&e);
  }
  // A double holds whole sums exactly up to 2^53, so the equality test on context_bytes is exact
  // in that range.
  double sum = 0;
  Json hashes = Json::array();
  for (const Json* e : observed) {
    const Json* bytes = member(*e, "bytes");
    const Json* hash = member(*e, "content_hash");
    if (!is_nonneg_integral(bytes) || !hash || !hash->is_string())
      return Err(refuse("context_snapshot observed sources require nonnegative bytes and content_hash"));
    sum += value_of(*bytes);
    hashes.push_back(*hash);
  }
  const Json* context_bytes = member(data, "context_bytes");
  if (!is_nonneg_integral(context_bytes) || value_of(*context_bytes) != sum)
    return Err(refuse("context_snapshot context_bytes disagrees with source_manifest"));
  // Tokens are estimated at four bytes each, rounded up.
  const Json* tokens = member(data, "estimated_tokens");
  // Adding 3 before the division rounds up: 10 bytes give 13 * 0.25 = 3.25, so 3 tokens, and 8
  // bytes give 2.75, so 2.
  if (!is_nonneg_integral(tokens) || value_of(*tokens) != std::floor((sum + 3) * 0.25))
    return Err(refuse("context_snapshot estimated_tokens disagrees with context_bytes"));
  const Json* source_hashes = member(data, "source_hashes");
  // Compares the arrays element by element, so the hashes must stand in manifest order and
  // repeated ones must be kept.
  if (!source_hashes || *source_hashes != hashes)
    return Err(refuse("context_snapshot source_hashes disagree with source_manifest"));
  const Json* context_hash = member(data, "context_hash");
  bool hash_ok = false;
  // With no observed source the hash must be absent or null; the digest of an empty text is not
  // accepted.
  if (observed.empty()) {
    hash_ok = !context_hash || context_hash->is_null();
  } else {
    std::string joined;
    // Puts a newline between the hashes and none at the end, so the hashes a and b are digested as
    // the three bytes a, newline, b.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (i) joined += '\n';
      joined += hashes[i].get_ref<const std::string&>();
    }
    hash_ok = context_hash && context_hash->is_string() &&
              context_hash->get_ref<const std::string&>() == event_store::hex(event_store::sha256(joined));
  }
  if (!hash_ok) return Err(refuse("context_snapshot context_hash disagrees with source_hashes"));
  const Json* complete = member(data, "measurement_complete");
  if (!complete || !complete->is_boolean()) return Err(refuse("context_snapshot measurement_complete must be boolean"));
  // Complete means a non-empty manifest, each entry observed and no errors. With 3 entries of
  // which 2 are observed the event must say false; saying true is refused, and so is saying false
  // when all of this holds.
  bool expected = !manifest->empty() && observed.size() == manifest->size() && (!errors || errors->empty());
  if (complete->get<bool>() != expected)
    return Err(refuse("context_snapshot completeness disagrees with manifest and errors"));
  return {};
}

Result<void, ValidationError> verification_receipt_rules(std::string_view type, const Json& envelope, const Json& data,
                                                         const TypeSpec& spec) {
  if (type != "verification_receipt") return {};
  if (!utc_timestamp(member(envelope, "ts")))
    return Err(refuse("verification_receipt envelope ts must be RFC3339 UTC"));
  // Both fields are read as strings further down without another test, so the schema lists for
  // mode and result must hold strings only.
  for (const char* field : {"mode", "result"}) {
    const Json* v = member(data, field);
    const std::vector<Json>* allowed = enum_list(spec.enums, field);
    if (!v || !allowed || !listed(*allowed, *v))
      return Err(refuse(fmt::format("unknown verification_receipt data.{}: {}", field, repr_or_none(v))));
  }
  // Capital hex digits are accepted here, unlike in the overlap digest; this value is not compared
  // with a computed one.
  if (!hex_string(member(data, "candidate_sha"), 40, /*upper_too=*/true))
    return Err(refuse("verification_receipt candidate_sha must be full 40-hex"));
  // An empty command, an empty argument, more than 4096 arguments or an argument over 4096 bytes
  // is refused.
  if (!bounded_str_list(member(data, "command"), 4096, 4096))
    return Err(refuse("verification_receipt command must contain bounded argv strings"));
  if (!bounded_str_list(member(data, "scope"), 128, 512))
    return Err(refuse("verification_receipt scope must contain bounded step names"));
  const Json* env = member(data, "environment");
  if (!env || !env->is_object() || !non_blank(member(*env, "host")) || !non_blank(member(*env, "platform")) ||
      !non_blank(member(*env, "runner")))
    return Err(refuse("verification_receipt environment requires host, platform, and runner"));
  const Json* producer = member(data, "producer");
  if (!producer || !producer->is_object() || !non_blank(member(*producer, "kind")) ||
      !non_blank(member(*producer, "id")))
    return Err(refuse("verification_receipt producer requires kind and id"));
  auto started = utc_timestamp(member(data, "started_at"));
  auto finished = utc_timestamp(member(data, "finished_at"));
  // The null tests must come before the comparison, which dereferences both values. Equal times
  // pass.
  if (!started || !finished || *finished < *started)
    return Err(refuse("verification_receipt timestamps must be ordered RFC3339 UTC"));
  const Json* generation = member(data, "generation");
  const Json* expected = member(data, "steps_expected");
  const Json* executed = member(data, "steps_executed");
  // Each is_nonneg_integral test stands before the value_of calls on the same field, which throw
  // on a non-number. For a scope of 3 steps, steps_expected must be 3 and steps_executed 0 to 3;
  // generation starts at 1.
  bool counts_ok = is_nonneg_integral(generation) && value_of(*generation) >= 1 &&
                   value_of(*generation) <= kMaxSafeInteger && is_nonneg_integral(expected) &&
                   is_nonneg_integral(executed) && value_of(*executed) <= value_of(*expected) &&
                   value_of(*expected) == static_cast<double>(scope_len(data));
  if (!counts_ok) return Err(refuse("verification_receipt step counts are invalid"));
  const auto& mode = member(data, "mode")->get_ref<const std::string&>();
  const auto& result = member(data, "result")->get_ref<const std::string&>();
  // A full pass with 3 expected steps needs 3 executed; 2 of 3 is refused. Other pairs of mode and
  // result are not held to this.
  if (mode == "full" && result == "passed" && !(value_of(*expected) > 0 && value_of(*executed) == value_of(*expected)))
    return Err(refuse("verification_receipt full pass requires every nonzero step"));
  if (mode == "void" && result == "passed") return Err(refuse("verification_receipt void mode cannot pass"));
  return {};
}

Result<void, ValidationError> review_attestation_rules(std::string_view type, const Json& data, const TypeSpec& spec) {
  if (type != "review_attestation") return {};
  JIV_TRY(field_enum_rule(type, data, spec.enums, "verdict"));
  // Absent and null counts pass. For the rest 2 and 2.0 are fine, while -1, 2.5 and the string "2"
  // are refused.
  for (const char* field : {"findings_blocking", "findings_nonblocking", "review_round"}) {
    const Json* v = member(data, field);
    if (v && !v->is_null() && !safe_count(*v))
      return Err(refuse(fmt::format("review_attestation data.{} must be a non-negative integer", field)));
  }
  const Json* truncated = member(data, "findings_truncated");
  if (truncated && !truncated->is_null() && !truncated->is_boolean())
    return Err(refuse("review_attestation data.findings_truncated must be boolean"));
  const Json* findings = member(data, "findings");
  // Absent, null and an empty array all pass, and a single bad entry refuses the whole array.
  if (findings && !findings->is_null() &&
      (!findings->is_array() || !std::all_of(findings->begin(), findings->end(), finding_ok)))
    return Err(refuse(
        "review_attestation data.findings must be an array of {category, verdict, blocking, has_required_fields, "
        "finding_key} primitives"));
  const Json* dispositions = member(data, "dispositions");
  if (dispositions && !dispositions->is_null()) {
    // The brackets are part of a plain key in the enums and are compared as text, not followed as
    // a path.
    const std::vector<Json>* allowed = enum_list(spec.enums, "dispositions[].disposition");
    bool ok = dispositions->is_array() && std::all_of(dispositions->begin(), dispositions->end(),
                                                      [&](const Json& d) { return disposition_ok(d, allowed); });
    if (!ok) {
      static const std::vector<Json> kNone;
      return Err(refuse("review_attestation data.dispositions must be an array of {finding_key, disposition in " +
                        py_value_list(allowed ? *allowed : kNone) + ", reason} objects"));
    }
  }
  return {};
}

Result<void, ValidationError> worktree_overlap_rules(std::string_view type, const Json& data) {
  if (type != "worktree_overlap_observed") return {};
  const Json* peers = member(data, "peer_session_ids");
  // Comes before the copy below, where get would throw on a peer that is not a string.
  if (!peers || !peers->is_array() || peers->empty() ||
      !std::all_of(peers->begin(), peers->end(), [](const Json& p) { return non_empty_string(&p); }))
    return Err(refuse("worktree_overlap_observed peer_session_ids must be a non-empty list of non-empty strings"));
  std::vector<std::string> ids;
  for (const auto& p : *peers) ids.push_back(p.get<std::string>());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // A strict comparison of neighbours covers order and duplicates together: a, b passes, while
    // b, a and a, a are refused. Strings compare by bytes, so B sorts before a.
    if (!(ids[i - 1] < ids[i]))
      return Err(refuse("worktree_overlap_observed peer_session_ids must be sorted and unique"));
  }
  const Json* id = member(data, "observation_id");
  // Only lower-case digits pass, in line with the digest text this is compared with at the end.
  if (!hex_string(id, 64, /*upper_too=*/false))
    return Err(refuse("worktree_overlap_observed observation_id must be a 64-hex sha256 digest"));
  const Json* repo = member(data, "repository_key");
  const Json* worktree = member(data, "worktree_key");
  const Json* observer = member(data, "observer_session_id");
  if (!non_empty_string(repo) || !non_empty_string(worktree) || !non_empty_string(observer))
    return Err(
        refuse("worktree_overlap_observed requires non-empty repository_key, worktree_key, and observer_session_id "
               "strings"));
  const auto& self = observer->get_ref<const std::string&>();
  if (std::find(ids.begin(), ids.end(), self) != ids.end())
    return Err(refuse("worktree_overlap_observed observer cannot be its own peer"));
  // All three keys are known to be non-empty strings by now, which the get_ref calls need.
  if (id->get_ref<const std::string&>() !=
      overlap_observation_id(repo->get_ref<const std::string&>(), worktree->get_ref<const std::string&>(), self, ids))
    return Err(refuse("worktree_overlap_observed observation_id does not match its fields"));
  return {};
}

std::string overlap_observation_id(std::string_view repository_key, std::string_view worktree_key,
                                   std::string_view observer_session_id, const std::vector<std::string>& peers) {
  // The set sorts the peers and drops repeats, so b, a, b and a, b give the same id.
  std::set<std::string> set(peers.begin(), peers.end());
  // The digest depends on the order of these elements and on the exact compact text; changing
  // either makes ids computed earlier fail the check in worktree_overlap_rules.
  Json doc = Json::array({std::string(repository_key), std::string(worktree_key), std::string(observer_session_id),
                          Json(std::vector<std::string>(set.begin(), set.end()))});
  return event_store::hex(event_store::sha256(json_text::compact_dumps(doc, /*ensure_ascii=*/false)));
}

}  // namespace jiv::event_store::validate
