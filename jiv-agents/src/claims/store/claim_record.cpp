/*
 * Builds, checks and converts claim records, reporting bad data as an error text instead of
 * throwing it to the caller. A new claim starts as raw inputs, which validate_inputs bounds, and
 * make_claim turns them into a record without checking them again. For storage as text, to_json
 * and from_json_text are inverses, with from_json doing the field-by-field reading. Reading checks
 * shape and types only, so a record read back still has to pass validate_record before its
 * version, pid and expiry can be relied on to agree.
 */
#include "claims/store/claim_record.h"

#include <unistd.h>

#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "claims/store/probes.h"

namespace jiv::claims {

using Json = nlohmann::ordered_json;

std::string_view state_name(ClaimState s) {
  switch (s) {
    case ClaimState::Free:
      return "free";
    case ClaimState::Live:
      return "live";
    case ClaimState::Suspect:
      return "suspect";
    case ClaimState::Stale:
      return "stale";
    case ClaimState::Corrupted:
      return "corrupted";
  }
  // Reached only by a value outside the enum. The switch has no default label, so a compiler can
  // still warn when a new state is added without a name.
  return "corrupted";
}

std::string ReadError::message() const {
  return kind == Kind::GoneAway ? std::string("GoneAway") : fmt::format("Corrupted({})", text::debug_quoted(text));
}

// The order of checks decides which message a record with several faults gets. Once both version
// checks pass, version 2 and pid_unavailable imply each other, so the pid checks below need not
// look at the version again.
Result<void, std::string> validate_record(const ClaimRecord& r) {
  if (r.schema_version != 1 && r.schema_version != 2) return Err(std::string("unsupported claim schema_version"));
  if (r.key.empty() || r.holder.empty()) return Err(std::string("claim key/holder must be non-empty"));
  if (r.schema_version == 1 && r.pid_unavailable)
    return Err(std::string("pid_unavailable claims require schema_version=2"));
  if (r.schema_version == 2 && !r.pid_unavailable)
    return Err(std::string("schema_version=2 requires pid_unavailable: true"));
  if (r.pid) {
    if (r.pid_unavailable) return Err(std::string("pid and pid_unavailable are mutually exclusive"));
    if (*r.pid <= 0) return Err(std::string("claim pid must be positive"));
    return {};
  }
  // A claim without a pid has no process to probe, so its expiry is the one thing in the record
  // that can end it. A pid-backed claim may leave expires_at out.
  if (r.pid_unavailable) {
    if (r.expires_at) return {};
    return Err(std::string("pid_unavailable requires a TTL claim"));
  }
  return Err(std::string("claim requires a positive pid or pid_unavailable: true"));
}

// Limits count bytes, not characters. The encoded length is checked as well because one byte can
// become three: 100 colons encode to 300 bytes, over the limit of 240, although the raw key is far
// below 256. The sign of a pid is not examined here; validate_record does that on the finished
// record.
Result<void, std::string> validate_inputs(std::string_view key, std::string_view holder,
                                          std::optional<std::int64_t> ttl_ms, std::optional<std::int32_t> pid,
                                          bool pid_unavailable) {
  if (key.empty()) return Err(std::string("key must be non-empty"));
  if (key.size() > MAX_KEY_LENGTH)
    return Err(fmt::format("key length {} exceeds MAX_KEY_LENGTH={}", key.size(), MAX_KEY_LENGTH));
  auto encoded = encode_key(key).size();
  if (encoded > MAX_ENCODED_FILENAME_BYTES)
    return Err(fmt::format("URL-encoded key length {} exceeds MAX_ENCODED_FILENAME_BYTES={}", encoded,
                           MAX_ENCODED_FILENAME_BYTES));
  if (holder.empty()) return Err(std::string("holder must be non-empty"));
  if (pid_unavailable) {
    if (!ttl_ms) return Err(std::string("pid_unavailable requires a TTL claim"));
    if (pid) return Err(std::string("pid and pid_unavailable are mutually exclusive"));
  }
  // Both bounds are inclusive, and a missing TTL is accepted here because only pid_unavailable
  // claims need one.
  if (ttl_ms && (*ttl_ms < kMinTtlMs || *ttl_ms > kMaxTtlMs))
    return Err(fmt::format("ttl_ms={} out of range [{}, {}]", *ttl_ms, kMinTtlMs, kMaxTtlMs));
  return {};
}

std::string encode_key(std::string_view key) { return text::percent_encode(key); }

std::optional<std::int64_t> parse_ttl_ms(std::string_view raw) {
  std::string_view t = text::trim(raw, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  // A number without a suffix counts as seconds, so "90" gives 90 * 1000 = 90000. The "s" case
  // below therefore only strips its letter.
  std::int64_t unit = 1000;
  switch (t.back()) {
    case 'h':
      unit = 3'600'000;
      t.remove_suffix(1);
      break;
    case 'm':
      unit = 60'000;
      t.remove_suffix(1);
      break;
    case 's':
      t.remove_suffix(1);
      break;
    default:
      break;
  }
  // The second trim allows blanks between number and unit, as in "5 m". An unknown unit stays in
  // the text and makes the number unreadable, so "1d" gives none.
  auto n = text::parse_decimal<std::int64_t>(text::trim(t, text::Blanks::Unicode), {.plus = true, .minus = true});
  if (!n) return std::nullopt;
  std::int64_t product = 0;
  // An overflowing product is clamped to the end of the range that matches its sign. A huge
  // duration then stays a positive number, which validate_inputs refuses as out of range, and a
  // huge negative one falls to the check below.
  if (__builtin_mul_overflow(*n, unit, &product))
    product = *n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (product <= 0) return std::nullopt;
  return product;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(time_text::now_epoch_ms()); }

ClaimRecord make_claim(std::string_view key, std::string_view holder, const AcquireOpts& opts) {
  // The clock is read once, so expires_at minus acquired_at is exactly the TTL.
  std::int64_t now = now_ms();
  Identity id = opts.identity ? *opts.identity : resolve_identity();
  ClaimRecord r;
  r.schema_version = opts.pid_unavailable ? 2 : 1;
  r.key = std::string(key);
  r.holder = std::string(holder);
  r.pid_unavailable = opts.pid_unavailable;
  // With pid_unavailable set, a pid in the options is ignored and the field stays empty, as
  // version 2 requires. Otherwise the calling process stands in for a missing pid.
  if (!opts.pid_unavailable) r.pid = opts.pid ? *opts.pid : static_cast<std::int32_t>(::getpid());
  r.host = opts.host ? *opts.host : hostname();
  if (auto m = machine_id(); !m.empty()) r.machine_id = std::move(m);
  r.acquired_at = now;
  if (opts.ttl_ms) r.expires_at = now + *opts.ttl_ms;
  r.reason = opts.reason;
  r.metadata = opts.metadata ? *opts.metadata : Json::object();
  // An explicit provenance wins. A pid given by the caller is "ambient" whatever the harness; only
  // when the pid defaulted to this process does the harness decide.
  if (opts.pid_provenance)
    r.pid_provenance = opts.pid_provenance;
  else if (opts.pid)
    r.pid_provenance = "ambient";
  else
    r.pid_provenance = pid_dies_with_session(id.harness) ? "session-prover" : "ambient";
  r.harness = id.harness;
  // A blank session id is left out, but one with content is stored as given, including any
  // surrounding blanks.
  if (id.session_id && !text::trim(*id.session_id, text::Blanks::Unicode).empty()) r.session_id = id.session_id;
  return r;
}

Json to_json(const ClaimRecord& r) {
  Json o = Json::object();
  o["schema_version"] = r.schema_version;
  o["key"] = r.key;
  o["holder"] = r.holder;
  o["acquired_at"] = r.acquired_at;
  // Unlike the other optional fields, an absent pid is written as null. Since from_json reads null
  // and absent alike, the record still reads back equal.
  o["pid"] = r.pid ? Json(*r.pid) : Json(nullptr);
  o["host"] = r.host;
  if (r.pid_unavailable) o["pid_unavailable"] = true;
  if (r.expires_at) o["expires_at"] = *r.expires_at;
  auto opt = [&](const char* k, const std::optional<std::string>& v) {
    if (v) o[k] = *v;
  };
  opt("reason", r.reason);
  opt("harness", r.harness);
  opt("session_id", r.session_id);
  opt("pid_provenance", r.pid_provenance);
  opt("machine_id", r.machine_id);
  // Empty metadata is left out; reading restores it as the empty object a new record starts with.
  if (r.metadata.is_object() && !r.metadata.empty()) o["metadata"] = r.metadata;
  return o;
}

namespace {

std::string type_error(const char* field, const char* expected) {
  return fmt::format("invalid type for `{}`: expected {} in struct ClaimRecord", field, expected);
}

template <class Int>
Result<Int, std::string> read_int(const Json& v, const char* field) {
  if (!v.is_number_integer()) return Err(type_error(field, "an integer"));
  // The JSON library keeps non-negative parsed integers as unsigned, so they are compared as
  // uint64 before any cast. For a 32-bit pid, 3000000000 is refused here instead of wrapping to a
  // negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Err(type_error(field, "an integer in range"));
    return static_cast<Int>(u);
  }
  auto s = v.get<std::int64_t>();
  if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      s > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return Err(type_error(field, "an integer in range"));
  return static_cast<Int>(s);
}

}  // namespace

// Null counts as absent for optional fields, but a required field set to null passes the presence
// check and then fails on its type. Unknown fields are ignored, and a missing schema_version
// leaves the default of 1.
Result<ClaimRecord, std::string> from_json(const Json& v) {
  if (!v.is_object()) return Err(std::string("invalid type: expected struct ClaimRecord"));
  for (const char* req : {"key", "holder", "acquired_at", "host"})
    if (!v.contains(req)) return Err(fmt::format("missing field `{}`", req));
  ClaimRecord r;
  auto str = [&](const char* k, std::string& out) -> Result<void, std::string> {
    const Json& x = v.at(k);
    if (!x.is_string()) return Err(type_error(k, "a string"));
    out = x.get<std::string>();
    return {};
  };
  auto opt_str = [&](const char* k, std::optional<std::string>& out) -> Result<void, std::string> {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return Err(type_error(k, "a string"));
    out = it->get<std::string>();
    return {};
  };
  if (auto it = v.find("schema_version"); it != v.end() && !it->is_null()) {
    JIV_ASSIGN_OR_RETURN(r.schema_version, read_int<std::uint32_t>(*it, "schema_version"));
  }
  JIV_TRY(str("key", r.key));
  JIV_TRY(str("holder", r.holder));
  JIV_ASSIGN_OR_RETURN(r.acquired_at, read_int<std::int64_t>(v.at("acquired_at"), "acquired_at"));
  if (auto it = v.find("pid"); it != v.end() && !it->is_null()) {
    JIV_ASSIGN_OR_RETURN(auto pid, read_int<std::int32_t>(*it, "pid"));
    r.pid = pid;
  }
  JIV_TRY(str("host", r.host));
  if (auto it = v.find("pid_unavailable"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Err(type_error("pid_unavailable", "a boolean"));
    r.pid_unavailable = it->get<bool>();
  }
  if (auto it = v.find("expires_at"); it != v.end() && !it->is_null()) {
    JIV_ASSIGN_OR_RETURN(auto e, read_int<std::int64_t>(*it, "expires_at"));
    r.expires_at = e;
  }
  JIV_TRY(opt_str("reason", r.reason));
  JIV_TRY(opt_str("harness", r.harness));
  JIV_TRY(opt_str("session_id", r.session_id));
  JIV_TRY(opt_str("pid_provenance", r.pid_provenance));
  JIV_TRY(opt_str("machine_id", r.machine_id));
  if (auto it = v.find("metadata"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Err(type_error("metadata", "a map"));
    r.metadata = *it;
  }
  return r;
}

Result<ClaimRecord, std::string> from_json_text(std::string_view text) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  // The parser keeps the last of two equal keys; a record must name each field once.
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    // Depth 1 means the record's own fields; equal keys nested inside metadata are not tracked.
    // The callback only notes the first repeat and lets parsing go on, so a syntax error later in
    // the text is reported in preference to the duplicate.
    if (ev == Json::parse_event_t::key && depth == 1 && !duplicate) {
      auto k = parsed.get<std::string>();
      if (!seen.insert(k).second) duplicate = k;
    }
    return true;
  };
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    return Err(std::string(e.what()));
  }
  if (duplicate) return Err(fmt::format("duplicate field `{}`", *duplicate));
  return from_json(v);
}

}  // namespace jiv::claims
