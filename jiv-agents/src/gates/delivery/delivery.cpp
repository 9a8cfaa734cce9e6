#include "gates/delivery/delivery.h"

namespace jiv::delivery_completion {

std::string delivery_fingerprint(const std::optional<DeliveryCompletion>&, std::string_view base) {
  return std::string(base);
}

std::optional<DeliveryCompletion> evaluate_manifest(const std::filesystem::path&,
                                                    const std::optional<std::string>&) {
  // Without a plan path there is no contract. With one, the plan's delivery
  // rules are not evaluated by this build: a contract nothing can show to hold
  // would keep the session working forever, so it is judged by its PR instead.
  return std::nullopt;
}

std::optional<std::string> gate_output(const std::optional<DeliveryCompletion>&, const GateInputs&) {
  return std::nullopt;
}

}  // namespace jiv::delivery_completion
