#pragma once
// The decision record a stop decision answers with, and the termination reasons
// it may name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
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

namespace completion_output {
/// The compact record {decision, termination_reason, message, fires, fingerprint}
/// and, on a "block", continuation "/target --resume".
std::string allow_output(std::string_view decision, std::optional<TerminationReason> reason, std::string_view message,
                         std::uint64_t fires, std::optional<std::string> fingerprint);
}  // namespace completion_output

}  // namespace jiv::loopcheck
