/*
 * Converts claim command arguments and renders claims as text. A TTL goes through two steps:
 * parse_ttl_expression turns text into milliseconds and refuses only bad syntax or overflow, then
 * ttl_ms_checked applies the allowed range. Metadata must be a JSON object, and claim_json_string
 * writes a record on one line, with spaced handling nested values. Errors come back as message
 * text for the caller to report.
 */
#include "claims/cli/claim_cli.h"

#include <cstdio>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/claim_record.h"

namespace jiv::claim_cli {

namespace {

using Json = nlohmann::ordered_json;

// The limits are spelled out in the message while the check uses the claims constants, so the two
// must change together.
std::string out_of_range(std::string_view ttl) {
  return "ttl_ms=" + std::string(ttl) + " out of range [60000, 86400000]";
}

void pair(std::string& out, std::string_view key, const Json& value) {
  // A length above one means something follows the opening brace, so out must already start with
  // "{"; this keeps a comma from preceding the first pair.
  if (out.size() > 1) out += ", ";
  out += json_text::quote(key, false);
  out += ": ";
  out += spaced(value);
}

}  // namespace

std::string ttl_text(TtlMs v) {
  // The loop below would produce no digits for zero.
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  // Digit by digit from the low end; the remainder's sign follows the value, so
  // the most negative value needs no negation that would overflow.
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    // For -120 the remainders are 0, -2 and -1; each is made positive and put in front, giving
    // "120" before the sign is added.
    digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
    v /= 10;
  }
  return negative ? "-" + digits : digits;
}

Result<std::optional<TtlMs>, std::string> parse_ttl_expression(std::string_view given) {
  // Empty text means no TTL was given and succeeds without a value, whereas text of blanks alone
  // is refused further down.
  if (given.empty()) return std::optional<TtlMs>();
  auto invalid = [&] {
    return Err("invalid TTL format: '" + std::string(given) + "' (use '30m', '1h', '3600s')");
  };
  std::string_view t = text::trim(given, text::Blanks::Unicode);
  TtlMs factor = 1000;  // a bare number is seconds
  if (!t.empty()) {
    switch (t.back()) {
      case 'm':
      case 'M':
        factor = 60'000;
        t.remove_suffix(1);
        break;
      case 'h':
      case 'H':
        factor = 3'600'000;
        t.remove_suffix(1);
        break;
      case 's':
      case 'S':
        t.remove_suffix(1);
        break;
      default:
        break;
    }
    t = text::trim(t, text::Blanks::Unicode);  // "30 m" reads as "30m"
  }
  if (t.empty()) return invalid();
  constexpr TtlMs kMax = std::numeric_limits<TtlMs>::max();
  TtlMs n = 0;
  for (char c : t) {
    // Digits are still checked after the number has saturated, so a long number with a stray
    // letter reports bad format, not bad range. Signs are refused here too.
    if (c < '0' || c > '9') return invalid();
    // A number past the widest type counts as the widest value; the product below then refuses it.
    if (n != kMax && (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))) n = kMax;
  }
  TtlMs ms = 0;
  // The factor is at least 1000, so a saturated number always overflows. Normal input passes
  // through: "90" gives 90000 and "2h" gives 7200000.
  if (__builtin_mul_overflow(n, factor, &ms)) return Err(out_of_range(t));
  return std::optional<TtlMs>(ms);
}

Result<std::int64_t, std::string> ttl_ms_checked(TtlMs ttl_ms) {
  if (ttl_ms < claims::kMinTtlMs || ttl_ms > claims::kMaxTtlMs) return Err(out_of_range(ttl_text(ttl_ms)));
  return static_cast<std::int64_t>(ttl_ms);
}

Result<Json, std::string> parse_metadata_arg(const std::optional<std::string>& text) {
  // An absent argument becomes an empty object, which claim_json_string leaves out when it is
  // stored as a record's metadata.
  if (!text) return Json::object();
  std::string error;
  auto value = json_text::parse(*text, &error);
  if (!value) return Err("--metadata is not valid JSON: " + error);
  if (!value->is_object()) return Err(std::string("--metadata must be a JSON object"));
  return std::move(*value);
}

int usage_refusal(std::ostream& err, std::string_view usage, std::string_view help, std::string_view message) {
  err << "Usage: " << usage << "\nTry '" << help << "' for help.\n\n" << message << "\n";
  err.flush();
  return 2;
}

std::string claim_json_string(const claims::ClaimRecord& r) {
  std::string out = "{";
  pair(out, "schema_version", r.schema_version);
  pair(out, "key", r.key);
  pair(out, "holder", r.holder);
  pair(out, "acquired_at", r.acquired_at);
  // An absent pid is written as null, while the optional fields below are omitted when unset. The
  // order of these calls is the key order of the output.
  pair(out, "pid", r.pid ? Json(*r.pid) : Json(nullptr));
  pair(out, "host", r.host);
  if (r.pid_unavailable) pair(out, "pid_unavailable", true);
  // machine_id stands before expires_at in this form, unlike the stored JSON form.
  if (r.machine_id) pair(out, "machine_id", *r.machine_id);
  if (r.expires_at) pair(out, "expires_at", *r.expires_at);
  if (r.reason) pair(out, "reason", *r.reason);
  if (r.harness) pair(out, "harness", *r.harness);
  if (r.session_id) pair(out, "session_id", *r.session_id);
  if (r.pid_provenance) pair(out, "pid_provenance", *r.pid_provenance);
  if (r.metadata.is_object() && !r.metadata.empty()) pair(out, "metadata", r.metadata);
  out += "}";
  return out;
}

// Recurses into arrays and objects to put a space after each comma and colon, which a plain dump()
// does not do: [1,{"a":2}] becomes [1, {"a": 2}]. Empty containers stay "[]" and "{}".
std::string spaced(const Json& v) {
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += spaced(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (out.size() > 1) out += ", ";
      out += json_text::quote(it.key(), false);
      out += ": ";
      out += spaced(it.value());
    }
    return out + "}";
  }
  try {
    return v.dump();
  } catch (const Json::exception&) {
    return "null";  // text that is not UTF-8 has no JSON form
  }
}

}  // namespace jiv::claim_cli
