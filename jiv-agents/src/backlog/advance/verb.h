#pragma once
// The `backlog advance` verb: its options and refusals, the pause switch, the
// single-flight claim of its scope, then one advance pass or a drain and its report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::backlog::advance_verb {

/// The parsed options.
struct Args {
  std::optional<std::int64_t> max;
  std::optional<std::string> closed, epic, project, model, provider, source, explain_node;
  std::uint64_t explain_top = 5;
  bool explain_top_given = false;
  bool stop = false, loose = false, continuation = false, explain = false, json = false, verbose = false;
};

/// The verb's usage text (four lines).
const std::string& usage();
/// The options of `words`, or the argument error (printed after "advance: ").
Result<Args, std::string> parse(const std::vector<std::string>& words);
/// The first refusal of the checks made before a run that is not an explain run.
std::optional<std::string> check(const Args& args);
/// The single-flight claim key of a run's scope.
std::string flight_key(const Args& args);

/// Runs the verb with the words after `advance`; the exit status.
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog::advance_verb
