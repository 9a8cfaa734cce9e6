#pragma once
// The retraction of a recorded decision or law: a record that names it,
// appended to the project journal, the recall index and the graph store, so
// that the decision leaves the live set without ever being edited.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::law_match {

/// The retraction's arguments as parsed.
struct RetractDoor {
  std::string target;
  std::string reason;
  std::optional<std::string> authority;
  bool operator==(const RetractDoor&) const = default;
};

/// Who retracts: an agent session ("chat_attested", its handle) or the
/// operator at a terminal ("operator", attested by "operator").
struct CallerAuthority {
  std::string authority;
  std::string decider;
  std::optional<std::string> attested_by;
  bool operator==(const CallerAuthority&) const = default;
};

/// The arguments read left to right; an error ends with a line break and `usage`.
/// `reason_required` is law mode; `decide_flags` admits "-R" and "--authority".
Result<RetractDoor, std::string> parse_retract_door(const std::vector<std::string>& args, std::string_view usage,
                                                    bool reason_required, bool decide_flags);

/// The caller: an agent when the self-identity ladder places this process in
/// an agent session (its ancestry included, whatever its variables say), the
/// operator only on a terminal outside every session.
Result<CallerAuthority, std::string> resolve_caller();

/// Why `row` may not be retracted by a caller of `resolved` authority that
/// claimed `claimed`; nothing when it may.
std::optional<std::string> gate(std::string_view resolved, const std::optional<std::string>& claimed, bool law_mode,
                                const nlohmann::ordered_json& row);

/// Runs the retraction under `label`: 0 retracted, 1 when the recall index
/// missed a retraction the project journal took, 2 for bad arguments, 3 refused.
int run_retract_labeled(std::string_view label, std::string_view usage, const std::vector<std::string>& args,
                        bool law_mode);

/// As `run_retract_labeled`, with the caller given (tests name it; the verb resolves it).
int run_retract_as(std::string_view label, std::string_view usage, const std::vector<std::string>& args,
                   bool law_mode, const Result<CallerAuthority, std::string>& caller);

/// Eight lower-case hex digits of 4 bytes of the kernel's source, or of the
/// clock's sub-second nanoseconds (least significant byte first) when it fails.
std::string random_hex8();

/// "d-" and 8 lower-case hex digits.
bool is_decision_id(std::string_view id);

}  // namespace jiv::law_match
