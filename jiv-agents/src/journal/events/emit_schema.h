#pragma once
// The document `jiv-agents --emit-schema` prints for readers outside the
// program: the event envelope, the agent state record, the known event kinds
// and the data size limits, as JSON Schema.

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::events {

/// The event kinds the daemon and its helpers journal, in their fixed order.
std::span<const std::string_view> known_event_kinds();

/// The emitted schema document, members in their fixed order; only the limits
/// are read (from the embedded events limits). Reads no file, no environment
/// and no clock.
nlohmann::ordered_json emit_schema_json();

/// The `--emit-schema` flag: prints the document indented by two spaces and a
/// line feed; 0, or 1 when it cannot be rendered.
int run_emit_schema();

}  // namespace jiv::events
