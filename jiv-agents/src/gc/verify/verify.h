#pragma once
// Whether the sweep's retirements of a recent window kept their promises: every
// receipt on the current contract must show each promised effect confirmed. The
// expected cohort and the journaled `agent_row_reaped` events are checked against
// the receipts. Nothing is written.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"

namespace jiv::gc_verify {

/// One retirement whose receipt kept the contract.
struct VerifiedRetirement {
  std::string harness;
  std::string session_id;
  std::string row_name;
  std::string reaped_at;  ///< as stored
  std::string writer_build;  ///< "(unstamped)" when the receipt has none
  std::vector<std::string> effects;  ///< "op=outcome", in stored order
  bool operator==(const VerifiedRetirement&) const = default;
};

/// A refusal, or a receipt passed over: what it is about and why.
struct VerifyProblem {
  std::string receipt;  ///< a receipt file name, a path, "cohort", "events" or a window text
  std::string reason;
  bool operator==(const VerifyProblem&) const = default;
};

struct VerifyReport {
  std::vector<VerifiedRetirement> verified;
  std::vector<VerifyProblem> problems;
  std::vector<VerifyProblem> skipped;  ///< receipts written under another contract
  std::vector<std::string> expected;
  std::vector<std::string> missing;
  std::uint64_t checked = 0;        ///< receipt files read
  std::uint64_t reaped_events = 0;  ///< `agent_row_reaped` events inside the window

  /// `pass`, `checked`, `verified`, `problems`, `skipped`, `expected`, `missing`,
  /// `reaped_events`, `build`, `contract`, in that order.
  json_text::Json to_json() const;
  /// Some retirement verified and no problem.
  bool pass() const { return !verified.empty() && problems.empty(); }
};

/// "jiv-agents {version} rev {commit}{-dirty}" of the running program.
std::string current_build();

/// The report over the receipts of the last `window_secs` seconds, with the
/// expected session ids as given. Never fails: every defect is a problem.
VerifyReport verify(const paths::AgentsHome& home, std::uint64_t window_secs, const std::vector<std::string>& expected);
/// The same measured from `now`.
VerifyReport verify_at(const paths::AgentsHome& home, std::uint64_t window_secs,
                       const std::vector<std::string>& expected, time_text::Clock::time_point now);

/// Each expected id that no verified retirement carries (ASCII case ignored)
/// goes to `missing`, with a problem.
void audit_cohort(VerifyReport& report);

/// Counts the `agent_row_reaped` events of the window and refuses each one whose
/// receipt should be on disk and is not.
void audit_event_cohort(VerifyReport& report, const paths::AgentsHome& home, time_text::Clock::time_point now,
                        std::uint64_t window_secs);

}  // namespace jiv::gc_verify
