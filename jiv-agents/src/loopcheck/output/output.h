#pragma once
// What the stop decision answers with, below both the decision engine and the
// gates it calls, so that a gate renders its answer as the engine does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/lifecycle/run_outcome.h"

namespace jiv::loopcheck {

namespace completion_output {
/// The compact record {decision, termination_reason, message, fires, fingerprint}
/// and, on a "block", continuation "/target --resume".
std::string allow_output(std::string_view decision, std::optional<run_outcome::TerminationReason> reason, std::string_view message,
                         std::uint64_t fires, std::optional<std::string> fingerprint);
}  // namespace completion_output

}  // namespace jiv::loopcheck
