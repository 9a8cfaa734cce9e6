#pragma once
// The decision record a stop decision answers with, and the termination reasons
// it may name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "loopcheck/output/output.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::loopcheck {

using run_outcome::TerminationReason;

/// A reason read back from JSON: the exact name, or an object whose single key is
/// the name and whose value is null.
Result<TerminationReason, std::string> decode_reason(const nlohmann::json& value);

/// The exit code and the text of one loop-check answer.
struct LoopCheckOutput {
  int code = 0;
  std::string text;
};



}  // namespace jiv::loopcheck
