/*
 * Reads the receiver's port from a small text file, keeping a missing file apart from one that
 * can't be used. recorded_port does the reading and checking, and receiver_port adds the default
 * on top.
 */
#include "telemetry/otel_ingest/otel_ingest.h"

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::otel_ingest {

Result<std::optional<std::uint16_t>, PortError> recorded_port(const std::filesystem::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!text) {
    // Only a missing file counts as "no record"; other read failures are errors, so they never
    // turn into the default port.
    if (text.error().kind == safe_read::ReadError::Kind::missing) return std::optional<std::uint16_t>{};
    return Err(PortError{"cannot read OTEL port record: " + text.error().reason});
  }
  // Parsed into 32 bits so that 65536 still fits and is turned away by the range check below.
  auto port = text::parse_decimal<std::uint32_t>(text::trim(*text, text::Blanks::Unicode));
  if (!port || *port > 65535) return Err(PortError{"invalid OTEL port record: " + path.string()});
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port));
}

Result<std::uint16_t, PortError> receiver_port(const std::filesystem::path& path) {
  JIV_ASSIGN_OR_RETURN(auto port, recorded_port(path));
  return port.value_or(std::uint16_t{4318});
}

}  // namespace jiv::otel_ingest
