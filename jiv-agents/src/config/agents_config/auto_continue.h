#pragma once
// The auto-continue settings of config.toml.

#include <cstdint>
#include <filesystem>

namespace jiv::agents_config {

/// `auto_continue.select_timeout_s` from the first candidate file that sets it:
/// that value when it is an integer above 0, else 120; 120 when none sets it.
std::int64_t auto_continue_select_timeout_s(const std::filesystem::path& dir);

}  // namespace jiv::agents_config
