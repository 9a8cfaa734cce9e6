#pragma once
// The delivery contract of a session, as the stop decision asks about it. A
// contract comes only from the plan a manifest names; this build evaluates no
// plan's delivery rules, so a session never has one and the stop decision
// judges it by its PR alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::delivery_completion {

/// The completion rules a plan declares for its session.
struct DeliveryCompletion {
  std::filesystem::path plan;
};

/// The fingerprint of the completion over `base`; `base` itself without one.
std::string delivery_fingerprint(const std::optional<DeliveryCompletion>& completion, std::string_view base);

/// The contract the manifest's plan declares; none without a plan path.
std::optional<DeliveryCompletion> evaluate_manifest(const std::filesystem::path& cwd,
                                                    const std::optional<std::string>& plan_path);

/// What the stop decision needs to answer for a session with a contract.
struct GateInputs {
  bool promise = false;
  std::string session_id, intent_source, fingerprint;
  std::optional<std::string> manifest_session_id, node;
  std::uint64_t fires = 0, unchanged = 0;
  std::int64_t window_secs = 0;
  bool streak_reached = false;
  std::string pr_state, ci;
};

/// The stop answer for a session with a contract; none without one, which is
/// every session of this build.
std::optional<std::string> gate_output(const std::optional<DeliveryCompletion>& completion, const GateInputs& in);

}  // namespace jiv::delivery_completion
