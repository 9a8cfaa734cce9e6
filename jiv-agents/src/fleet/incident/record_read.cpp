// The breaker record as its readers take it: every field named once, typed,
// the required ones present; anything else a parse error with its place, so a
// breaker is never read from half a record.

#include <array>
#include <optional>
#include <string>

#include "base/json_text/strict.h"
#include "fleet/incident/fleet_incident.h"

namespace jiv::fleet_incident {

namespace {

using json_text::Json;

// In declaration order, which the array form follows; the first six are required.
constexpr std::array<std::string_view, 13> kFields = {
    "version", "state",  "generation", "changed_at", "changed_by", "reason",         "holds",
    "source",  "target", "expires_at", "origin",     "mail",       "mail_session_id"};
constexpr std::size_t kRequired = 6;

Result<void, std::string> take_field(std::size_t field, const Json& v, IncidentRecord& r) {
  switch (field) {
    case 0: {
      JIV_ASSIGN_OR_RETURN(auto version, json_text::unsigned_field(v, UINT32_MAX, "u32"));
      r.version = static_cast<std::uint32_t>(version);
      return {};
    }
    case 2: {
      JIV_ASSIGN_OR_RETURN(r.generation, json_text::unsigned_field(v, UINT64_MAX, "u64"));
      return {};
    }
    case 1:
    case 3:
    case 4:
    case 5: {
      std::string* texts[] = {nullptr, &r.state, nullptr, &r.changed_at, &r.changed_by, &r.reason};
      JIV_ASSIGN_OR_RETURN(*texts[field], json_text::string_field(v));
      return {};
    }
    case 6: {
      // Only an absent key gives the empty list: null is no list.
      if (!v.is_array()) return Err(json_text::invalid_type(v, "a sequence"));
      r.scopes.clear();
      for (const Json& s : v) {
        JIV_ASSIGN_OR_RETURN(auto scope, json_text::string_field(s));
        r.scopes.push_back(std::move(scope));
      }
      return {};
    }
    default: break;
  }
  std::optional<std::string>* texts[] = {&r.source, &r.target, &r.expires_text, &r.origin, &r.mail,
                                         &r.mail_session_id};
  std::optional<std::string>& out = *texts[field - 7];
  // A null and a missing key read the same.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  JIV_ASSIGN_OR_RETURN(out, json_text::string_field(v));
  return {};
}

}  // namespace

Result<IncidentRecord, std::string> parse_record_text(std::string_view text) {
  IncidentRecord r;
  auto read = json_text::read_struct(text, kFields, kRequired, "IncidentRecord",
                                     [&](std::size_t field, const Json& v) { return take_field(field, v, r); });
  if (!read) return Err(read.error().message());
  return r;
}

}  // namespace jiv::fleet_incident
