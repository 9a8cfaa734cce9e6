#pragma once
// Stopping the background Claude session of a registry row, answering true only
// when its end is proven.

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_claude_stop {

/// Whether the row's Claude session was stopped and its end confirmed. The
/// confirmed Claude stop is not built yet: this never confirms, so a background
/// Claude row stays registered with a "stop refused" hold instead of being
/// retired on a stop nobody proved.
bool stop_claude_confirmed(const state::RegistryEntry& row);

}  // namespace jiv::gc_claude_stop
