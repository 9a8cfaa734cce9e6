#pragma once
// How many tokens a model's context holds when nothing measured says otherwise.

#include <cstdint>
#include <string_view>

namespace jiv::context_window {

/// The id-based default window: 1,000,000 tokens for the long-context families, else 200,000.
std::uint64_t window_for_model(std::string_view model);

}  // namespace jiv::context_window
