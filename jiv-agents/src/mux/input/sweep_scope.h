#pragma once
// The sweep of spent threads in two steps, both through this program's own
// workspace prune verb: a dry run whose counts become the scope modal (each of
// the six scopes enabled only where it would do something, with the reasons
// the rest stays), then the chosen scope's prune. One sweep runs at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mux/view/settings_modal.h"

namespace jiv::client {

class View;

namespace sweep_scope {

/// The six scopes by value: Tabs, UsedShells, DeadAgents, Both, NamedTabs, StaleRows.
enum class Scope : uint8_t { Tabs = 0, UsedShells = 1, DeadAgents = 2, Both = 3, NamedTabs = 4, StaleRows = 5 };
inline constexpr uint8_t kScopes = 6;

/// What the dry run would do, and why the rest stays.
struct SweepCounts {
  std::vector<std::string> kept;
  uint64_t tabs_would_close = 0, tabs_used_shells = 0, members_reaped = 0, tabs_named_would_close = 0,
           pruned_count = 0;
  bool operator==(const SweepCounts&) const = default;
};

/// What a sweep run reports: the preview, what an apply removed, or a notice.
struct Applied {
  uint64_t tabs_closed = 0, members_reaped = 0, pruned_count = 0;
  bool operator==(const Applied&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
using SweepMsg = std::variant<SweepCounts, Applied, Notice>;

/// Appends the scope's prune flags (none for StaleRows: a full prune).
void sweep_apply_args(uint8_t scope, std::vector<std::string>& args);

/// The receipt of a preview (no scope) or of an apply.
SweepMsg parse_sweep_receipt(std::optional<uint8_t> scope, const nlohmann::ordered_json& receipt);

/// "sweep threads": one item per scope, the enabled ones carrying their apply action, in row order.
AuxPopup build_sweep_modal(const SweepCounts& counts);

/// Runs `jiv mux workspace prune --json` for the request (255: the dry run, 10 s;
/// a scope: its flags, 60 s) and reads its receipt.
SweepMsg run_sweep_verb(const std::string& program, uint8_t request);

}  // namespace sweep_scope

/// A sweep run's answer lands: the scope modal opens on a preview (unless a popup
/// is open, which only a notice with the counts tells), every other answer is a notice.
void land_sweep(View& v, sweep_scope::SweepMsg m);

/// The loop head's sweep step: the pending request is taken out (none is left
/// pending afterwards); when no sweep runs it is returned, to be started, with
/// the in-flight flag set; one taken while a sweep runs is dropped.
std::optional<uint8_t> take_sweep_request(View& v);

/// A chosen scope: the modal closes; it becomes the pending sweep unless one runs.
void begin_sweep_apply(View& v, uint8_t scope);

}  // namespace jiv::client
