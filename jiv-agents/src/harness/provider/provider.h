#pragma once
// The harnesses the system drives, as one fixed list.

#include <array>
#include <string_view>

namespace jiv::provider {

/// The ten harness names, in the system's order.
inline constexpr std::array<std::string_view, 10> KNOWN_PROVIDERS = {
    "claude", "codex", "gemini", "agy", "opencode", "pi", "cursor-agent", "grok", "zcode", "jivane"};

}  // namespace jiv::provider
