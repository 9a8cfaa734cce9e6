#pragma once
// The verb over given streams, so its answers can be read back whole.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace jiv::eval_attempt::internal {

/// `run_evals_attempt` with standard input read through `stdin_text` (nothing
/// when it cannot be read) and the two output streams given.
int run_verb(const std::vector<std::string>& args, const std::function<std::optional<std::string>()>& stdin_text,
             std::ostream& out, std::ostream& err);

}  // namespace jiv::eval_attempt::internal
