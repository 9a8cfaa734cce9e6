#pragma once
// `jiv-agents test-run`: a test command admitted past the fleet breaker and, when
// it selects a whole suite, the machine's one `test:suite` claim, then run as a
// supervised process group under a time budget.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fleet/test_run/classify.h"

namespace jiv::test_run {

/// The main form's options.
struct Options {
  std::vector<std::string> argv;  ///< the program and its arguments, after `--`
  std::uint64_t timeout_secs = 1800;
  std::optional<std::filesystem::path> claims_root;
};

/// The options of `args`, or the one-line error text.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args);

/// The live priority grant: the checkout a lead let run local tests now, and when
/// the grant ends (ms since the epoch).
struct PriorityGrant {
  std::filesystem::path path;
  std::int64_t expires_ms = 0;
};
std::optional<PriorityGrant> priority_lane(const std::optional<std::filesystem::path>& claims_root);

/// The lane a suite waiter stands in after `waited_secs`: `priority` for the
/// granted checkout, `full` within its own budget, `normal` after.
int suite_lane(const std::optional<std::filesystem::path>& checkout, const std::optional<PriorityGrant>& grant,
               std::uint64_t waited_secs, std::uint64_t timeout_secs);

/// A ticket's place in its queue, while the waiter holds one.
struct QueuePlace {
  std::size_t position = 0;
  std::size_t queued = 0;
};

/// The fields of a wait event, in order.
Fields suite_wait_fields(const std::optional<std::filesystem::path>& claims_root, const std::optional<QueuePlace>& place,
                         std::uint64_t waited_secs, int lane, std::optional<int> yielding_to,
                         const std::optional<std::filesystem::path>& grant_path);

/// When a waiter reports again: at once when its lane or the lane it yields to
/// changed, else no sooner than 30 s after the last report.
class WaitThrottle {
 public:
  /// True when a report is due at `now`; a due report is counted as made.
  bool due(int lane, std::optional<int> yielding_to, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::pair<int, std::optional<int>>> last_;
  std::chrono::steady_clock::time_point at_{};
};

/// Waits for and acquires `test:suite`; none when held, else the exit code
/// (2 on a claim error, 128 + the signal on a signal).
std::optional<int> acquire_suite_claim(const std::string& run_id, const std::string& holder,
                                       const std::optional<std::filesystem::path>& claims_root,
                                       const std::optional<std::filesystem::path>& checkout, std::uint64_t timeout_secs);

/// 90 when a fleet stop holds tests, 91 when the breaker cannot be read, after
/// the `suite_refused` event (with `extra` appended); none when the run may go on.
std::optional<int> fleet_refusal(const std::string& run_id,
                                 const std::optional<std::pair<std::string, std::string>>& extra);

/// "pid command" for every process left in process group or session `pgid`.
std::vector<std::string> leaked_members(int pgid);

/// The verb: the arguments after `test-run`; the exit code.
int run_test_run(const std::vector<std::string>& args);

}  // namespace jiv::test_run
