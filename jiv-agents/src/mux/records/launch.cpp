/*
 * Writes launch states and updates as compact JSON and reads them back. Reading finds the kind
 * first, then hands `fill` a lookup function, by position for an array and by key for an object,
 * so both forms share one set of field rules. Failures travel up as text in a Result, and the
 * update reader puts the state's field name in front of a state error.
 */
#include "mux/records/launch.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"

namespace jiv::proto::records {

namespace {

using Json = nlohmann::ordered_json;
using Kind = LaunchState::Kind;

// The order must match LaunchState::Kind, because reading casts an index to the enum and writing
// casts the enum to an index: "launched" is index 2 both ways.
constexpr std::string_view kKinds[] = {"starting", "refused", "launched", "unknown"};

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid(const Json& v, std::string_view expected) {
  return "invalid type: " + json_text::found_word(v) + ", expected " + std::string(expected);
}

Result<std::string, std::string> text_of(const Json& v, std::string_view key) {
  if (!v.is_string()) return Err("`" + std::string(key) + "`: " + invalid(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<uint64_t>, std::string> pane_of(const Json& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  // The parser stores non-negative integers as unsigned, so 5 passes while -1 and 1.5 are refused.
  // A Json built in code from a signed int is refused too, even when its value is positive.
  if (!v.is_number_unsigned()) return Err("`pane`: " + invalid(v, "u64"));
  return std::optional<uint64_t>(v.get<uint64_t>());
}

Result<std::optional<bool>, std::string> seed_of(const Json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return Err("`seed_delivered`: " + invalid(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

Result<Kind, std::string> kind_of(const Json& v) {
  if (!v.is_string()) return Err("`kind`: " + invalid(v, "a string"));
  const std::string k = v.get<std::string>();
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (k == kKinds[i]) return static_cast<Kind>(i);
  return Err("unknown variant `" + k + "`, expected one of `starting`, `refused`, `launched`, `unknown`");
}

// The variant's fields by position (the array form) or by key (the object form).
Result<LaunchState, std::string> fill(Kind kind, const std::function<const Json*(size_t, std::string_view)>& at) {
  LaunchState s;
  s.kind = kind;
  // Turns an absent required field into an error. The array form has checked its length
  // beforehand, so a null pointer comes from the object form.
  auto need = [&](size_t i, std::string_view key) -> Result<const Json*, std::string> {
    const Json* v = at(i, key);
    if (v == nullptr) return Err(missing(key));
    return v;
  };
  switch (kind) {
    case Kind::starting:
      // No lookup is made here, which is why a stray `reason` beside "starting" is ignored.
      return s;
    case Kind::refused:
    case Kind::unknown: {
      JIV_ASSIGN_OR_RETURN(const Json* r, need(0, "reason"));
      JIV_ASSIGN_OR_RETURN(s.reason, text_of(*r, "reason"));
      return s;
    }
    case Kind::launched: {
      JIV_ASSIGN_OR_RETURN(const Json* n, need(0, "name"));
      JIV_ASSIGN_OR_RETURN(s.name, text_of(*n, "name"));
      // Calling `at` directly instead of `need` makes the field optional: an absent key leaves the
      // member empty, the same result as an explicit null.
      if (const Json* p = at(1, "pane")) {
        JIV_ASSIGN_OR_RETURN(s.pane, pane_of(*p));
      }
      if (const Json* d = at(2, "seed_delivered")) {
        JIV_ASSIGN_OR_RETURN(s.seed_delivered, seed_of(*d));
      }
      return s;
    }
  }
  return s;
}

}  // namespace

std::string launch_state_text(const LaunchState& s) {
  std::string out = "{\"kind\":\"";
  out += kKinds[static_cast<size_t>(s.kind)];
  out += '"';
  switch (s.kind) {
    case Kind::starting:
      break;
    case Kind::refused:
    case Kind::unknown:
      out += ",\"reason\":";
      // Goes through the JSON string writer so that quotes in the reason are escaped and the
      // object stays parseable.
      json_text::append_compact_string(out, s.reason, false);
      break;
    case Kind::launched:
      out += ",\"name\":";
      json_text::append_compact_string(out, s.name, false);
      // The test is on the optional and not on the number, so pane 0 is written as 0 and an empty
      // pane as null.
      out += ",\"pane\":" + (s.pane ? std::to_string(*s.pane) : std::string("null"));
      out += ",\"seed_delivered\":";
      out += s.seed_delivered ? (*s.seed_delivered ? "true" : "false") : "null";
      break;
  }
  out += '}';
  return out;
}

Result<LaunchState, std::string> read_launch_state(const Json& value) {
  if (value.is_array()) {
    if (value.empty()) return Err(std::string("invalid length 0, expected the launch state's kind"));
    JIV_ASSIGN_OR_RETURN(const Kind kind, kind_of(value[0]));
    // Positional: every field of the variant is required.
    const size_t need = kind == Kind::starting ? 0 : kind == Kind::launched ? 3 : 1;
    if (value.size() < need + 1)
      return Err("invalid length " + std::to_string(value.size()) + ", expected " + std::to_string(need + 1) +
                 " elements");
    // Field 0 sits at index 1, since the kind takes index 0. The length check above keeps this
    // index in range.
    return fill(kind, [&](size_t i, std::string_view) { return &value[i + 1]; });
  }
  if (!value.is_object()) return Err(invalid(value, "the launch state"));
  const auto k = value.find("kind");
  if (k == value.end()) return Err(missing("kind"));
  JIV_ASSIGN_OR_RETURN(const Kind kind, kind_of(*k));
  return fill(kind, [&](size_t, std::string_view key) -> const Json* {
    const auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
  });
}

Result<LaunchState, std::string> read_launch_state_text(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(std::move(parsed.error().text));
  return read_launch_state(parsed->value);
}

std::string launch_update_text(const AgentLaunchUpdate& u) {
  return "{\"request_id\":" + std::to_string(u.request_id) + ",\"state\":" + launch_state_text(u.state) + "}";
}

Result<AgentLaunchUpdate, std::string> read_launch_update_text(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(std::move(parsed.error().text));
  // A reference into `parsed`, which must stay alive until the fields have been copied out.
  const Json& v = parsed->value;
  if (!v.is_object()) return Err(invalid(v, "the launch update"));
  const auto id = v.find("request_id");
  if (id == v.end()) return Err(missing("request_id"));
  if (!id->is_number_unsigned()) return Err("`request_id`: " + invalid(*id, "u64"));
  const auto state = v.find("state");
  if (state == v.end()) return Err(missing("state"));
  AgentLaunchUpdate u;
  u.request_id = id->get<uint64_t>();
  auto s = read_launch_state(*state);
  // For an empty state object the message reads "`state`: missing field `kind`".
  if (!s) return Err("`state`: " + s.error());
  u.state = std::move(*s);
  return u;
}

}  // namespace jiv::proto::records
