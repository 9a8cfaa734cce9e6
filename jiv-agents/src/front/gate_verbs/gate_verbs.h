#pragma once
// The verbs of the front end that the merge door, its gates and the operator
// questions run, served by this jiv when no front end is installed: `do pr
// info`, `do pr coverage-check`, `plan fidelity` (also as `do plan fidelity`),
// `inbox outstanding ask`, `inbox outstanding --json` and `inbox approvals
// decide`.

#include <optional>
#include <span>
#include <string>

namespace jiv::front::gate_verbs {

/// Which verb a command line names, with the words after it.
struct Route {
  enum class Verb { pr_info, coverage_check, plan_fidelity, outstanding_ask, outstanding_list, approvals_decide };
  Verb verb;
  std::span<const std::string> tail;
};

/// The route of `args` (the words after the program name); none for any other command line.
std::optional<Route> classify(std::span<const std::string> args);

/// Runs a routed verb; its exit code.
int run(const Route& route);

}  // namespace jiv::front::gate_verbs
