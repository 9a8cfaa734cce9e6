#pragma once
// The delivery gate: whether a stopping session's plan is a generic delivery
// (front matter `completion: delivery` with a work order and deliverables that
// require evidence), what the outside evaluator (`jiv do delivery evaluate`)
// answers about it, read strictly, and the stop answer the gate gives: a
// DoneDelivery only for a passed verdict bound to the session's node, asked for
// by a completion promise and first recorded durably in the events journals.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::delivery_completion {

/// One session's plan, evaluated.
struct DeliveryCompletion {
  enum class Kind { not_delivery, passed, undeterminable };
  Kind kind = Kind::not_delivery;
  std::string fact_revision;                     ///< passed: as the answer gave it
  std::optional<std::string> evidence_revision;  ///< passed: always; undeterminable: when the answer had one
  std::string verdict_node;                      ///< passed: the verdict's work_order_node_id
  json_text::Json verdict;                       ///< passed: the verdict as the evaluator gave it
  std::string message;                           ///< undeterminable: why

  bool is_delivery() const { return kind != Kind::not_delivery; }
  static DeliveryCompletion undeterminable(std::string message, std::optional<std::string> evidence = std::nullopt);
};

/// The evaluator's answer, read strictly.
struct Response {
  std::string version, status;
  json_text::Json fact_revision;                 ///< any value; null when absent is refused
  std::optional<std::string> evidence_revision;  ///< absent and null both none
  json_text::Json verdict;                       ///< kept raw
  std::vector<std::string> diagnostics;
};

/// Reads the evaluator's standard output: one object with the listed keys only,
/// none twice, each of its type; else the reader's error text.
Result<Response, std::string> read_response(std::string_view text);

/// The base with the delivery revision put after its first field; the base
/// itself for a plan that is no delivery.
std::string delivery_fingerprint(const DeliveryCompletion& completion, std::string_view base);

/// How long the evaluator may run before it is killed.
inline constexpr std::chrono::seconds kEvaluatorTimeout{300};

/// The session's plan evaluated with the program `loopcheck_jiv_bin` names; not
/// a delivery without a plan path (nothing is read or run then).
DeliveryCompletion evaluate_manifest(const std::filesystem::path& cwd, const std::optional<std::string>& plan_path,
                                     const std::filesystem::path& events);

/// Activates the plan and, for an active delivery plan, runs `program do
/// delivery evaluate --json --plan-path P --events E` in `cwd`.
DeliveryCompletion evaluate(const std::string& program, const std::filesystem::path& cwd,
                            const std::filesystem::path& plan_path, const std::filesystem::path& events,
                            std::chrono::seconds timeout = kEvaluatorTimeout);

/// The outcome of an answer whose status is "evaluated".
DeliveryCompletion parse_evaluated(const Response& response);

/// What the stop decision gives the gate.
struct GateInputs {
  bool promise = false;
  std::filesystem::path first_journal, second_journal;  ///< the project's and the global events journal
  std::string session_id, intent_source, fingerprint;
  std::optional<std::string> manifest_session_id, node;
  std::uint64_t fires = 0, unchanged = 0;
  std::int64_t window_secs = 0;
  bool backstop = false;  ///< the fire count reached its cap: a non-passing stop is let go
  std::string pr_state, ci;
};

/// Writes one event of the stop decision to its journals, in the fire's order.
using Emit = std::function<void(std::string_view type, const json_text::Json& data)>;

/// The stop answer for a delivery plan; none for a plan that is no delivery.
std::optional<std::string> gate_output(const DeliveryCompletion& completion, const GateInputs& in, const Emit& emit);

/// The stop answer for a delivery that does not pass with `reason`.
std::string nonpassing_output(const GateInputs& in, std::string_view reason, const Emit& emit);

/// Records a verdict object with `session_id` set, in `first` and in `second`
/// when that is another file; true when `first` took it.
bool emit_verdict(const std::filesystem::path& first, const std::filesystem::path& second,
                  const std::string& session_id, const json_text::Json& verdict);

}  // namespace jiv::delivery_completion
