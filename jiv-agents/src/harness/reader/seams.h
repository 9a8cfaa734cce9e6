#pragma once
// The reader's process-wide seams, so tests can stand in for the probe's own
// executable and shorten the field probes' bound. Programs leave them alone.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace jiv::harness_reader {

/// What the reader would otherwise take from the process itself.
struct ProbeSeams {
  /// Stands in for the probe's own executable (the honesty sweep, the manifest evaluation).
  std::optional<std::filesystem::path> self_program;
  /// The bound of each field-probe child (the version run and every authority).
  uint64_t field_bound_secs = 15;
};

/// The seams of this process.
ProbeSeams& seams();

/// The probe's own executable (or its stand-in); none when it cannot be read.
std::optional<std::filesystem::path> own_program();

/// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

/// The current directory, or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

}  // namespace jiv::harness_reader
