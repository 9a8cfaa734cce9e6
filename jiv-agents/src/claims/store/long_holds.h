#pragma once
// The long-holds report: every single-flight claim ("flight:" keys) held longer
// than a threshold, who holds it and for how long, how its liveness classifies,
// whether its process is still there, and how many requests it turned away.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "claims/store/classify.h"

namespace jiv::claims::long_holds {

/// The threshold without --min-hold-s: twelve minutes.
inline constexpr std::int64_t kDefaultMinHoldS = 720;

/// One flight claim held past the threshold.
struct LongHoldRow {
  std::string key;
  std::string holder;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pid_provenance;
  std::string pid_observed;  ///< "present", "absent", "off-host" or "unreadable"
  std::string state;         ///< the classified state in lower case
  std::string basis;         ///< the classification's reason
  bool expired = false;      ///< has an expiry that is not later than now
  std::int64_t held_s = 0;   ///< whole seconds since acquired_at
  std::uint64_t requests = 0;  ///< requests turned away while it was held
};

/// The rows, longest hold first, and the same rows as lines for people.
struct LongHoldsReport {
  std::vector<LongHoldRow> rows;
  std::vector<std::string> lines;
  /// {"rows": [...], "lines": [...]}, each row's keys in field order.
  nlohmann::ordered_json to_json() const;
};

/// The report over `dirs` for holds strictly longer than `min_hold_s` seconds, the
/// live sessions judged by `evidence`'s witness; an error when a directory cannot be listed.
Result<LongHoldsReport, std::string> long_holds(const std::vector<std::filesystem::path>& dirs,
                                                std::int64_t min_hold_s, const Evidence& evidence = {});
/// The same with the report's one reading of the clock given (ms since the Unix epoch).
Result<LongHoldsReport, std::string> long_holds_at(const std::vector<std::filesystem::path>& dirs,
                                                   std::int64_t min_hold_s, std::int64_t now_ms,
                                                   const Evidence& evidence = {});

/// `claim long-holds` with the words after "long-holds"; the exit status (0 done,
/// 2 refused flags, 3 a directory that cannot be listed).
int run_claim_long_holds(std::span<const std::string> args, const Evidence& evidence = {});
/// As above, the report to `out` and refusals and failures to `err`.
int run_claim_long_holds(std::span<const std::string> args, const Evidence& evidence, std::ostream& out,
                         std::ostream& err);

}  // namespace jiv::claims::long_holds
