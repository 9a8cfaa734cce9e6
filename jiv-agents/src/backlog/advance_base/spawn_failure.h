#pragma once
// What a failed worker spawn tells the advance engine: the failure record, the
// spawn gate's refusals read from it, the slot queue's retry time, and the two
// small services around a spawn (a best-effort claim release and a bounded child).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::backlog::advance {

/// When a failed spawn may be tried again.
struct RetryNone {};
struct RetryAt {
  double at = 0;  ///< epoch seconds
};
struct RetryClaimed {};
using Retry = std::variant<RetryNone, RetryAt, RetryClaimed>;

/// A spawn refused by the spawn gate.
struct GateRefusal {
  std::optional<double> retry_at;
  std::string kind;  ///< "capacity-refused", "gate-unavailable", "state-root-ungranted", "sandbox-unreachable"
  std::string detail;
  std::int32_t exit_code = 0;
};

/// Why resolving or launching a node's worker failed.
struct SpawnFailure {
  enum class Class { duplicate, slot_queue, other };
  Retry retry = RetryNone{};
  std::string message;
  std::string detail;
  std::optional<std::int32_t> exit_code;
  Class cls = Class::other;

  /// The gate refusal this failure is, when its exit code and detail say so.
  std::optional<GateRefusal> gate_refusal() const;
};

/// The same as SpawnFailure::gate_refusal.
std::optional<GateRefusal> gate_refusal(const SpawnFailure& failure);
/// The last gate line of a spawn's output, else the whole output trimmed.
std::string gate_refusal_detail(std::string_view output);
/// The retry time the last "slot_exhausted" JSON line of `output` announced.
std::optional<double> slot_queue_retry_at(std::string_view output);
/// Releases the holder's claim on `key` where the key's family lives; never fails.
void safe_release(std::string_view key, std::string_view holder);

/// A finished bounded child: its decoded output and exit code (1 after a signal).
struct CommandOutput {
  std::string out, err;
  std::int32_t code = 0;
};
/// Runs `program` with `args` and `env` over the inherited environment, standard
/// input from the null device, for at most `timeout_secs`; a child that cannot
/// start or runs past its time is the error text.
Result<CommandOutput, std::string> bounded_command_env(const std::string& program, const std::vector<std::string>& args,
                                                       std::uint64_t timeout_secs,
                                                       const std::vector<std::pair<std::string, std::string>>& env);
/// As `bounded_command_env` over the inherited environment, with `input` as the
/// child's whole standard input.
Result<CommandOutput, std::string> bounded_command_input(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::uint64_t timeout_secs, std::string_view input);

}  // namespace jiv::backlog::advance
