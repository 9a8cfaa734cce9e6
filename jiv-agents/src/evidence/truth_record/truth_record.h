#pragma once
// One session's truth as a consumer reads it: the record the truth probe
// answers with, kept apart from the probe so a reader that only holds answers
// (the org board) need not sit above the daemon client the probe asks.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::truth_record {

struct TruthProbe {
  std::string state;
  std::optional<std::string> reachability, basis;
  std::optional<double> last_activity_age_s;
  std::optional<std::string> last_activity_basis, last_event_at, last_message;
  nlohmann::ordered_json observed_model;  ///< null when absent
  std::optional<std::string> provider_refusal, harness_title;
  bool operator==(const TruthProbe&) const = default;
};

/// The instant a batch must be answered by; none: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// The answers of a batch, and whether a deadline cut the measuring short.
struct ProbeResult {
  std::map<std::string, TruthProbe> truth;
  bool truncated = false;
};

/// A batch probe of session handles under a deadline.
using BatchProbe = ProbeResult (*)(const std::vector<std::string>& handles, Deadline deadline);

}  // namespace jiv::truth_record
