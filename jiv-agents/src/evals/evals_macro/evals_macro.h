#pragma once
// The `evals-macro` verb: the escalation scoreboard is served; every other form
// of the macro report answers that it is not built yet.

#include <ostream>
#include <string>
#include <vector>

namespace jiv::evals_macro {

/// Runs `evals-macro` with the words after the verb; the process exit code.
int run_evals_macro(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int run_evals_macro(const std::vector<std::string>& words);

}  // namespace jiv::evals_macro
