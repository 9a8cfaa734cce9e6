#pragma once
// Whether the sweep may consider a registry row the fleet did not spawn: an
// adopted session that finished, or a row whose origin proves its session dead.

#include <functional>

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_adopt {

/// The Claude roster of one sweep, read on first use and then reused.
using RosterCell = std::function<const claude_roster::ClaudeAgentsSnapshot&()>;

/// Whether an adopted row that exited is finished: any harness but Claude; a
/// Claude row without an id or whose listing could not be read; else when the
/// listing no longer has the row. The roster is read only for a Claude row.
bool adopted_row_is_finished(const state::RegistryEntry& row, const RosterCell& roster);

/// Whether a row not spawned by the fleet is provably dead (`past_grace`: its
/// transcript has been quiet longer than the retire grace): a pid no process
/// holds; else, past the grace, a Claude row a readable listing without
/// warnings no longer has.
bool origin_corpse(const state::RegistryEntry& row, bool past_grace, const RosterCell& roster);

}  // namespace jiv::gc_adopt
