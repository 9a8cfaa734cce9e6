#pragma once
// The harnesses the system drives, as one fixed list that the contract is checked against.

#include <array>
#include <string_view>

namespace jiv::harness_capabilities {

/// The ten harness names, in the system's order.
inline constexpr std::array<std::string_view, 10> KNOWN_HARNESSES = {
    "claude", "codex", "gemini", "agy", "opencode", "pi", "cursor-agent", "grok", "zcode", "jivane"};

}  // namespace jiv::harness_capabilities
