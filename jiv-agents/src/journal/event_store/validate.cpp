/*
 * Decides whether one journal line may be stored. judge_line parses the text and hands an object
 * to validate_envelope, which checks envelope, source, type and data against the schema, runs the
 * family rules and ends with the size cap. The schema is JSON text built into the program and is
 * read in parts: the envelope rules once per process, and a type's rules when that type is first
 * asked for. Both parts live in the state behind internal::part_schema, where a once flag guards
 * the head and a mutex the decoded types. Refusals travel as Err values, while a built-in schema
 * that does not decode aborts the process.
 */
#include "journal/event_store/validate.h"
#include "journal/event_store/internal/process_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "journal/event_store/internal/member_index.h"

namespace jiv::embedded {
extern const std::string_view events_schema_json;
extern const MemberIndex events_schema_types;
}

namespace jiv::event_store::validate {

namespace {

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// An absent optional key gives the same empty list as an explicit []. A present key must be a list
// of strings, so null is refused even when the key is optional.
Result<std::vector<std::string>, ValidationError> str_list(const Json& doc, const char* key, bool required) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) return Err(ValidationError{fmt::format("missing field `{}`", key)});
    return out;
  }
  if (!it->is_array()) return Err(ValidationError{fmt::format("`{}` is not a list", key)});
  for (const auto& e : *it) {
    if (!e.is_string()) return Err(ValidationError{fmt::format("`{}` holds a non-string", key)});
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<TypeSpec, ValidationError> type_spec(const std::string& name, const Json& j) {
  if (!j.is_object()) return Err(ValidationError{fmt::format("event type {} is not an object", name)});
  TypeSpec t;
  JIV_ASSIGN_OR_RETURN(t.sources, str_list(j, "sources", false));
  JIV_ASSIGN_OR_RETURN(t.required, str_list(j, "required", false));
  JIV_ASSIGN_OR_RETURN(t.forbidden, str_list(j, "forbidden", false));
  if (auto e = j.find("enums"); e != j.end()) {
    if (!e->is_object()) return Err(ValidationError{fmt::format("event type {}: enums is not an object", name)});
    // Json here keeps members in document order, so the std::map is what puts the enum fields in
    // key order.
    std::map<std::string, std::vector<Json>> sorted;
    for (auto it = e->begin(); it != e->end(); ++it) {
      if (!it.value().is_array())
        return Err(ValidationError{fmt::format("event type {}: enum {} is not a list", name, it.key())});
      sorted[it.key()] = std::vector<Json>(it.value().begin(), it.value().end());
    }
    t.enums.assign(sorted.begin(), sorted.end());
  }
  return t;
}

// Compiled source patterns, once per process.
const std::vector<regex::Regex>& patterns() {
  // Reads the patterns from envelope_schema, so compiling them decodes no event types. The static
  // is initialised once, and threads that arrive meanwhile wait for it.
  static const std::vector<regex::Regex> p = [] {
    std::vector<regex::Regex> out;
    for (const auto& src : envelope_schema().source_patterns) {
      auto re = regex::Regex::compile(src);
      if (!re) fatal("schema source pattern must compile");
      out.push_back(std::move(*re));
    }
    return out;
  }();
  return p;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

// Bytes a UTF-8 lead byte's character takes in the ASCII-escaped measure.
inline std::uint64_t ascii_v1_width(unsigned char c) {
  if (c < 0x7f) return 1;
  if (c == 0x7f) return 6;
  if (c < 0xc0) return 0;  // continuation byte: counted with its lead
  if (c < 0xf0) return 6;  // two- and three-byte sequences: one \uXXXX
  return 12;               // four-byte sequences: a surrogate pair
}

}  // namespace

// Stops at the first fault. envelope_required, allowed_sources, max_data_bytes and event_types
// must be present; source_patterns, gates and protocol_family may be missing and then stay empty,
// with version 0.
Result<EventsSchema, ValidationError> parse_schema(std::string_view text) {
  std::string perr;
  auto doc = json_text::parse(text, &perr);
  if (!doc) return Err(ValidationError{perr});
  if (!doc->is_object()) return Err(ValidationError{"schema is not an object"});
  EventsSchema s;
  JIV_ASSIGN_OR_RETURN(auto er, str_list(*doc, "envelope_required", true));
  s.envelope_required = std::move(er);
  JIV_ASSIGN_OR_RETURN(auto as, str_list(*doc, "allowed_sources", true));
  s.allowed_sources = std::move(as);
  JIV_ASSIGN_OR_RETURN(auto sp, str_list(*doc, "source_patterns", false));
  s.source_patterns = std::move(sp);
  auto mdb = doc->find("max_data_bytes");
  if (mdb == doc->end()) return Err(ValidationError{"missing field `max_data_bytes`"});
  if (!mdb->is_number_unsigned()) return Err(ValidationError{"`max_data_bytes` is not an unsigned integer"});
  s.max_data_bytes = mdb->get<std::uint64_t>();
  JIV_ASSIGN_OR_RETURN(s.gates, str_list(*doc, "gates", false));
  if (auto pf = doc->find("protocol_family"); pf != doc->end()) {
    if (!pf->is_object()) return Err(ValidationError{"`protocol_family` is not an object"});
    auto& p = s.protocol_family;
    for (auto [key, dst] :
         {std::pair{"types", &p.types}, std::pair{"envelope_allowed", &p.envelope_allowed},
          std::pair{"envelope_required", &p.envelope_required}, std::pair{"outcome_enum", &p.outcome_enum},
          std::pair{"outcome_present_on", &p.outcome_present_on}}) {
      JIV_ASSIGN_OR_RETURN(*dst, str_list(*pf, key, false));
    }
    if (auto v = pf->find("version"); v != pf->end()) {
      if (!v->is_number_integer()) return Err(ValidationError{"`protocol_family.version` is not an integer"});
      p.version = v->get<std::int64_t>();
    }
  }
  auto et = doc->find("event_types");
  if (et == doc->end()) return Err(ValidationError{"missing field `event_types`"});
  if (!et->is_object()) return Err(ValidationError{"`event_types` is not an object"});
  for (auto it = et->begin(); it != et->end(); ++it) {
    JIV_ASSIGN_OR_RETURN(s.event_types[it.key()], type_spec(it.key(), it.value()));
  }
  return s;
}

const EventsSchema& schema() {
  // Decodes the whole document, separately from the parts that envelope_schema and type_spec_of
  // keep, so nothing is shared between the two.
  static const EventsSchema s = [] {
    auto r = parse_schema(embedded::events_schema_json);
    if (!r) fatal("events_schema.json must deserialize (generated by build)");
    return std::move(*r);
  }();
  return s;
}

namespace {

// The embedded schema is read in parts (see PartSchema): where each type's rules
// lie in the text was worked out at build time.

// The text of one type's rules, or nothing for a type the schema lacks.
std::optional<std::string_view> type_text(std::string_view name) {
  const embedded::MemberIndex& index = embedded::events_schema_types;
  const embedded::MemberSpan* end = index.spans + index.count;
  // The search needs the spans sorted by name in byte order. It finds the first name not less than
  // the wanted one, so the equality test below is what tells a hit from a neighbour.
  const embedded::MemberSpan* at = std::lower_bound(
      index.spans, end, name, [](const embedded::MemberSpan& s, std::string_view n) { return s.name < n; });
  if (at == end || at->name != name) return std::nullopt;
  return embedded::events_schema_json.substr(at->offset, at->size);
}

internal::PartSchema* part_schema() {
  internal::PartSchema& p = internal::part_schema();
  // call_once fills the head before any caller gets past this point, which is why head can be read
  // later without the mutex.
  std::call_once(p.once, [&] {
    std::string_view t = embedded::events_schema_json;
    const embedded::MemberIndex& index = embedded::events_schema_types;
    // Cuts the bytes from index.begin up to index.end and puts an empty object in their place,
    // because parse_schema insists on an event_types member. With
    // {"gates":[],"event_types":{"x":{}}} the head text becomes {"gates":[],"event_types":{}}.
    std::string head_text = std::string(t.substr(0, index.begin)) + "{}" + std::string(t.substr(index.end));
    auto head = parse_schema(head_text);
    // The index must have named the top-level types: the head then decodes with none.
    if (!head || !head->event_types.empty()) fatal("events_schema.json must deserialize (generated by build)");
    p.head = std::move(*head);
  });
  return &p;
}

}  // namespace

const EventsSchema& envelope_schema() { return part_schema()->head; }

// Returns a pointer that callers use after the mutex is released, so an entry of decoded must not
// be moved, changed or erased once it is there.
const TypeSpec* type_spec_of(const std::string& name) {
  internal::PartSchema* p = part_schema();
  auto text = type_text(name);
  if (!text) return nullptr;
  // The lock covers both the lookup and the insertion, so two threads asking for a new type decode
  // it once.
  std::lock_guard<std::mutex> lock(p->mu);
  if (auto it = p->decoded.find(name); it != p->decoded.end()) return &it->second;
  auto doc = json_text::parse(*text, nullptr);
  if (!doc) fatal("events_schema.json must deserialize (generated by build)");
  auto spec = type_spec(name, *doc);
  if (!spec) fatal("events_schema.json must deserialize (generated by build)");
  return &p->decoded.emplace(name, std::move(*spec)).first->second;
}

bool source_matches_pattern(std::string_view source) {
  for (const auto& re : patterns()) {
    auto hit = re.search(source);
    // An empty hit, like a false one, counts as no match, and the next pattern is tried.
    if (hit && *hit) return true;
  }
  return false;
}

std::uint64_t compact_text_size(std::string_view compact) {
  std::uint64_t n = 0;
  for (char c : compact) n += ascii_v1_width(static_cast<unsigned char>(c));
  return n;
}

std::uint64_t data_size(const Json& data) {
  return compact_text_size(json_text::compact_dumps(data, /*ensure_ascii=*/false));
}

Result<void, ValidationError> serialization_cap(const Json& data) {
  std::uint64_t limit = envelope_schema().max_data_bytes;
  std::uint64_t size = data_size(data);
  // Data of exactly the limit is accepted.
  if (size > limit)
    return Err(ValidationError{fmt::format("event data exceeds max_data_bytes (got {}, limit {})", size, limit)});
  return {};
}

Result<void, ValidationError> validate_envelope(const Json& env) {
  const EventsSchema& s = envelope_schema();
  // A key whose value is null counts as present. The schema has to list source, type and data
  // here, because the code below dereferences those three members without testing them again.
  for (const auto& key : s.envelope_required) {
    if (!member(env, key)) return Err(ValidationError{fmt::format("event missing required field: {}", key)});
  }
  const Json& source = *member(env, "source");
  bool by_pattern = false;
  bool known = false;
  if (source.is_string()) {
    const auto& src = source.get_ref<const std::string&>();
    known = contains(s.allowed_sources, src);
    // by_pattern is set only when the exact list did not hold the source, so false does not mean
    // that no pattern matches. The check of the type's own sources therefore searches again for a
    // listed source.
    if (!known) known = by_pattern = source_matches_pattern(src);
  }
  if (!known) {
    return Err(ValidationError{fmt::format("unknown source: {} (allowed: {} or patterns {})", py_repr(source),
                                           py_sorted_strs(s.allowed_sources), py_str_list(s.source_patterns))});
  }
  const Json& type = *member(env, "type");
  if (!type.is_string()) return Err(ValidationError{fmt::format("unknown event type: {}", py_repr(type))});
  const auto& tname = type.get_ref<const std::string&>();
  const TypeSpec* spec_ptr = type_spec_of(tname);
  if (!spec_ptr) return Err(ValidationError{fmt::format("unknown event type: {}", tname)});
  const TypeSpec& spec = *spec_ptr;
  if (!spec.sources.empty() && !by_pattern && !contains(spec.sources, source.get_ref<const std::string&>())) {
    // A source known by name may still be matched by a pattern.
    if (!source_matches_pattern(source.get_ref<const std::string&>())) {
      return Err(ValidationError{fmt::format("event type {} does not allow source {} (declared: {})", tname,
                                             py_repr(source), py_sorted_strs(spec.sources))});
    }
  }
  const Json* data_member = member(env, "data");
  static const Json kEmpty = Json::object();
  // Null data is judged as an empty object: a type with a required field other than gate refuses
  // it for the missing field, and the size cap measures the two bytes of {}.
  const Json* data = &kEmpty;
  if (data_member->is_object()) {
    data = data_member;
  } else if (!data_member->is_null()) {
    return Err(ValidationError{"event data must be an object"});
  }
  for (const auto& f : spec.required) {
    // gate may be left out unless gate_bearing is truthy.
    if (f == "gate" && !truthy(member(*data, "gate_bearing"))) continue;
    if (!member(*data, f))
      return Err(ValidationError{fmt::format("event type {} missing required data field: {}", tname, f)});
  }
  for (const auto& f : spec.forbidden) {
    if (member(*data, f)) return Err(ValidationError{fmt::format("event type {} forbids data field: {}", tname, f)});
  }
  JIV_TRY(claim_pid_rules(tname, *data));
  JIV_TRY(protocol_family_rules(tname, env));
  // Catches a gate that is present but null or empty, which the presence check above lets through.
  if (tname == "phase_transition" && truthy(member(*data, "gate_bearing")) && !truthy(member(*data, "gate"))) {
    return Err(ValidationError{"phase_transition with gate_bearing=true must include data.gate"});
  }
  JIV_TRY(failover_rules(tname, *data, source));
  JIV_TRY(context_snapshot_rules(tname, *data));
  JIV_TRY(verification_receipt_rules(tname, env, *data, spec));
  JIV_TRY(small_enum_rules(tname, *data, spec));
  JIV_TRY(review_attestation_rules(tname, *data, spec));
  JIV_TRY(mail_escalation_rule(tname, *data, spec.enums));
  JIV_TRY(gate_escape_rule(tname, *data, spec.enums));
  JIV_TRY(post_merge_rule(tname, *data, spec.enums));
  JIV_TRY(worktree_overlap_rules(tname, *data));
  // The cap comes last, so data that is both too large and faulty is refused for the other fault.
  return serialization_cap(*data);
}

}  // namespace jiv::event_store::validate

namespace jiv::event_store::validate {

LineVerdict judge_line(std::string_view line) {
  std::string error;
  auto parsed = json_text::parse(line, &error);
  if (!parsed) return {LineVerdict::Kind::malformed, "payload is not valid JSON: " + error};
  if (!parsed->is_object()) return {LineVerdict::Kind::malformed, "payload must be a JSON object"};
  if (auto judged = validate_envelope(*parsed); !judged) return {LineVerdict::Kind::rejected, judged.error().text};
  return {};
}

}  // namespace jiv::event_store::validate
