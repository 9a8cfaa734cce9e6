#pragma once
// The stop-hook decision engine as its callers reach it: the `loop-check` verb,
// its argument grammar, the decision ladders and the engine's program lookups.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/engine/manifest.h"
#include "loopcheck/coverage/pr_facts.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck {

namespace review_inputs {
struct ReviewInputs;
}

namespace args {
/// The parsed words of a `loop-check` run; paths and texts are kept as given.
struct LoopCheckArgs {
  std::filesystem::path state;       ///< the manifest
  std::filesystem::path transcript;  ///< the session's transcript
  std::filesystem::path cwd;         ///< the session's root
  std::optional<std::filesystem::path> events, global_events, settings, global_settings, ledger, gh_budget_ledger;
  std::optional<std::string> now;
  std::string gh_bin;
  std::optional<std::uint64_t> read_timeout_ms;
  std::string git_bin;
  std::optional<std::string> author_harness;
  std::string driver = "target";  ///< "target" or "lead"
  std::string jiv_bin;
  std::optional<std::string> harness, harness_session;
  bool hook_input_stdin = false;  ///< the hook payload is on stdin
};

/// A refusal of the words, one line.
struct ArgsError {
  std::string text;
  std::string message() const { return text; }
};

/// The value of `flag` at `arguments[position]` ("--flag v" or "--flag=v"),
/// advancing `position` past a separate value.
std::optional<std::string> try_flag_value(const std::string& argument, std::string_view flag,
                                          const std::vector<std::string>& arguments, std::size_t& position);

/// Parses the words after the program name; the first may be "loop-check".
Result<LoopCheckArgs, ArgsError> parse_args(const std::vector<std::string>& words);
}  // namespace args

/// The `loop-check` verb: prints the answer and a newline; returns its exit code.
int run_loop_check(const std::vector<std::string>& words);

/// Parses, reads the payload when asked, decides and records the run state.
std::pair<int, std::string> decide(const std::vector<std::string>& words);

/// Runs the stop decision for `parsed` and the hook payload; returns the exit
/// status and the answer.
std::pair<int, std::string> decide_with_payload(const args::LoopCheckArgs& parsed, std::string_view payload);

/// The lead session's decision.
std::pair<int, std::string> lead_decide(const args::LoopCheckArgs& parsed);

/// The PR's facts for a fire that claims to be done; an open PR's review
/// coverage is published as a commit status on its head on the way. A failed
/// read comes back unchanged and publishes nothing.
Result<coverage::PrInfo, bounded_run::GhReadError> run_done(const coverage::PrFactsRequest& req,
                                                           const review_inputs::ReviewInputs& inputs);

/// An operator notice through `jiv inbox notify`, unless JIV_LOOPCHECK_NO_NOTIFY is "1".
void best_effort_notify(std::string_view title, std::string_view body);

}  // namespace jiv::loopcheck
