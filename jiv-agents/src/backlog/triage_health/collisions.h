#pragma once
// The plan collisions of the health report: pending nodes whose plans modify
// the same files, each pair once, and the acknowledged overlaps whose partner
// has since landed.

#include <filesystem>
#include <optional>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage_health {

/// `collisions`: the high and medium overlaps found from each pending node's
/// plan against the scoped entries, each unordered pair at most once with the
/// grade of its first sighting; relative plan paths are taken under `base`.
json_text::Json plan_collisions(const triage::Entries& pending, const triage::Entries& scoped,
                                const std::optional<std::filesystem::path>& base);

/// `acknowledged_resolved`: the scoped nodes' acknowledged overlaps whose partner is done or merged.
json_text::Json acknowledged_resolved(const triage::Entries& scoped);

}  // namespace jiv::backlog::triage_health
