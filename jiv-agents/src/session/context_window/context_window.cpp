#include "session/context_window/context_window.h"

#include <array>

namespace jiv::context_window {

std::uint64_t window_for_model(std::string_view model) {
  // Matched on the id exactly as given: "[1m]" marks a long-context variant of any family.
  static constexpr std::array<std::string_view, 10> kLong = {
      "[1m]", "glm-5.2", "glm-5.3", "opus-5", "sonnet-5", "fable-5", "opus-4-8", "opus-4-7", "opus-4-6", "sonnet-4-6"};
  for (std::string_view s : kLong)
    if (model.find(s) != std::string_view::npos) return 1000000;
  return 200000;
}

}  // namespace jiv::context_window
