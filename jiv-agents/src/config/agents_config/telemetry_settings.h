#pragma once
// The telemetry switches of the configuration files.

#include <filesystem>

namespace jiv::agents_config {

/// `telemetry.claude_otel` of the first candidate file (for `dir`) that sets it to a
/// boolean; unreadable files and other kinds are passed over; true when none sets it.
bool telemetry_claude_otel(const std::filesystem::path& dir);

}  // namespace jiv::agents_config
