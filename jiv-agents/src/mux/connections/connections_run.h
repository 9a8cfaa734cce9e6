#pragma once
// The account verbs as children of the jiv program: the listings the overlay
// reads (each bounded, the two JSON listings at once) and the verbs its keys
// run, with the notice each verb leaves.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "mux/connections/connections_view.h"

namespace jiv::connections_view {

/// One listing's standard output, or "timed out", "exit N" or the spawn's error.
Result<std::string, std::string> read_json(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

/// A whole read: phase one's outcome to `send`, then, when it loaded, phase two's.
void run_read(const std::string& program, const std::function<void(ReadOutcome)>& send);

/// What a finished verb says.
struct ActionResult {
  std::string message;
  bool ok = false;
};

/// Runs one account verb (30 s at most) with extra variables and, when given, its standard input.
ActionResult run_verb_env(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::optional<std::string>& input);

}  // namespace jiv::connections_view
