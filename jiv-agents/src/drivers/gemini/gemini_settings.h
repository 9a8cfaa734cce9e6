#pragma once
// The two configuration switches a Gemini turn reads from the files of its working directory.

#include <filesystem>

namespace jiv::gemini_settings {

/// `agents.gemini.headless_yolo`; false when unset or not a boolean.
bool headless_yolo_enabled(const std::filesystem::path& cwd);

/// True when `sandbox.on_unavailable` is the text "warn" (white space around it ignored).
bool sandbox_on_unavailable(const std::filesystem::path& cwd);

}  // namespace jiv::gemini_settings
