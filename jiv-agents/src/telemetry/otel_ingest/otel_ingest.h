#pragma once
// The OTLP log receiver's port record, as the processes that point Claude's
// telemetry at the receiver read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::otel_ingest {

/// A port record that could not be used.
struct PortError {
  std::string text;
  std::string message() const { return text; }
};

/// The port in the record at `path`: decimal 0-65535, blanks around it and one "+"
/// allowed; 4318 when the file does not exist.
Result<std::uint16_t, PortError> receiver_port(const std::filesystem::path& path);

/// The port in the record at `path` read as `receiver_port` reads it, and nothing
/// when the file does not exist: for readers that report a missing record.
Result<std::optional<std::uint16_t>, PortError> recorded_port(const std::filesystem::path& path);

}  // namespace jiv::otel_ingest
