#pragma once
// The claim record every claim operation stores, lists, prints and compares, with
// the small value types around it: acquire options and outcomes, liveness states,
// read errors, and the pure checks and builders of a record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::claims {

/// One claim: an exclusive lease on a key.
struct ClaimRecord {
  std::uint32_t schema_version = 1;  ///< 1 pid-backed, 2 without a pid
  std::string key;
  std::string holder;
  std::int64_t acquired_at = 0;  ///< ms since the Unix epoch
  std::optional<std::int32_t> pid;
  std::string host;
  bool pid_unavailable = false;
  std::optional<std::int64_t> expires_at;  ///< ms since the Unix epoch; none: no expiry
  std::optional<std::string> reason, harness, session_id, pid_provenance, machine_id;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  bool operator==(const ClaimRecord&) const = default;
};

/// A holder's agent identity: session id and harness name, either possibly absent.
struct Identity {
  std::optional<std::string> session_id;
  std::optional<std::string> harness;
  bool operator==(const Identity&) const = default;
};

/// The options of one acquire.
struct AcquireOpts {
  std::optional<std::int64_t> ttl_ms;
  std::optional<std::string> reason;
  std::optional<nlohmann::ordered_json> metadata;
  std::optional<std::string> pid_provenance;
  std::optional<std::filesystem::path> root;         ///< claims root whose .jiv/claims holds the claim
  std::optional<std::filesystem::path> events_root;  ///< directory whose .jiv/events.jsonl gets the audit events
  std::optional<Identity> identity;                  ///< none: the calling process's ambient identity
  std::optional<std::string> host;
  std::optional<std::int32_t> pid;
  bool pid_unavailable = false;
};

/// Another holder's claim that stands on the key.
struct HeldByOther {
  std::string holder;
  std::optional<std::int32_t> pid;
  std::string host;
};

/// The result of one acquire: the stored claim, the claim that stands, or a failure.
struct AcquireOutcome {
  struct Acquired {
    ClaimRecord record;
  };
  struct Error {
    std::string message;
  };
  std::variant<Acquired, HeldByOther, Error> value;

  bool acquired() const { return std::holds_alternative<Acquired>(value); }
};

/// The liveness class of a listed or looked-up claim.
enum class ClaimState { Free, Live, Suspect, Stale, Corrupted };
/// "free", "live", "suspect", "stale" or "corrupted".
std::string_view state_name(ClaimState s);

/// Why one claim could not be read by its lock-file path.
struct ReadError {
  enum class Kind { GoneAway, Corrupted } kind = Kind::Corrupted;
  std::string text;  ///< the store's message (Corrupted)
  std::string message() const;
};

inline constexpr std::size_t MAX_KEY_LENGTH = 256;
inline constexpr std::size_t MAX_ENCODED_FILENAME_BYTES = 240;
inline constexpr std::int64_t kMinTtlMs = 60'000;
inline constexpr std::int64_t kMaxTtlMs = 86'400'000;

/// Success, or the first broken invariant of a stored record.
Result<void, std::string> validate_record(const ClaimRecord& r);
/// Success, or the first refused acquire input.
Result<void, std::string> validate_inputs(std::string_view key, std::string_view holder,
                                          std::optional<std::int64_t> ttl_ms, std::optional<std::int32_t> pid,
                                          bool pid_unavailable);
/// The key with every byte but ASCII letters, digits and "-._~" written as %XX.
std::string encode_key(std::string_view key);
/// A duration "90", "90s", "5m" or "2h" in milliseconds; none when not positive or unreadable.
std::optional<std::int64_t> parse_ttl_ms(std::string_view text);
/// The claim clock: milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();

/// A fresh record for `key` held by `holder`, stamped now, with the caller's identity, pid and host.
ClaimRecord make_claim(std::string_view key, std::string_view holder, const AcquireOpts& opts);

/// The record's JSON object: fixed key order, absent optional fields left out.
nlohmann::ordered_json to_json(const ClaimRecord& r);
/// Reads a record from a JSON object (not validated).
Result<ClaimRecord, std::string> from_json(const nlohmann::ordered_json& v);
/// Reads a record from JSON text; a duplicated key is refused.
Result<ClaimRecord, std::string> from_json_text(std::string_view text);

}  // namespace jiv::claims
