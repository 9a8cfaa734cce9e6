#pragma once
// The small pieces every claim command shares: reading a TTL expression and
// checking its range, reading --metadata, the usage refusal, and the one-line
// rendering of a claim that acquire and refresh print with --json.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::claims {
struct ClaimRecord;
}

namespace jiv::claim_cli {

/// TTLs are read wider than they are stored, so that an absurd value is reported as
/// out of range with its own digits instead of wrapping.
using TtlMs = __int128;

/// The decimal text of a wide TTL.
std::string ttl_text(TtlMs ttl_ms);

/// "90", "90s", "30m", "30 M" or "2h" in milliseconds (a bare number is seconds);
/// none for an empty text; the refusal line otherwise.
Result<std::optional<TtlMs>, std::string> parse_ttl_expression(std::string_view text);

/// The TTL when it lies in one minute .. 24 hours, else
/// "ttl_ms={ttl_ms} out of range [60000, 86400000]".
Result<std::int64_t, std::string> ttl_ms_checked(TtlMs ttl_ms);

/// The --metadata object with its keys in written order; an absent text is an empty object.
Result<nlohmann::ordered_json, std::string> parse_metadata_arg(const std::optional<std::string>& text);

/// Prints "Usage: …", "Try '…' for help.", a blank line and `message` on `err`; returns 2.
int usage_refusal(std::ostream& err, std::string_view usage, std::string_view help, std::string_view message);

/// The claim on one line: fixed key order, optional fields only when present.
std::string claim_json_string(const claims::ClaimRecord& record);

/// A JSON value with ", " and ": " between items; a scalar that cannot be serialised is "null".
std::string spaced(const nlohmann::ordered_json& value);

}  // namespace jiv::claim_cli
