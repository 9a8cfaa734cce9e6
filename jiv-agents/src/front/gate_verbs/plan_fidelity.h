#pragma once
// `jiv plan fidelity PATH [--json]` (also `jiv do plan fidelity`): whether the
// checkout still holds what the plan said it would deliver. Each task of the
// plan's execution strategy that names a surface is a deliverable; it is joined
// when some file the checkout tracks lies on that surface. A plan with an
// unjoined deliverable is refused. The answer is one JSON object: `refused`,
// `reason` (only when refused), `unjoined`.

#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "plans/wave/wave.h"

namespace jiv::front::gate_verbs::plan_fidelity {

/// Whether `path` (repository-relative, slashes) lies on the surface `entry`:
/// the entry itself or under it as a directory, or matched by it as a glob
/// pattern (a `*` matching any run of characters, slashes included).
bool on_surface(std::string_view entry, std::string_view path);

/// The ids of the tasks with a surface on which no tracked path lies, in id order.
std::vector<std::string> unjoined(const wave::Strategy& strategy, const std::vector<std::string>& tracked);

/// The answer for the unjoined ids.
json_text::Json answer(const std::vector<std::string>& unjoined_ids);

/// The verb: `tail` holds the words after "fidelity". 0 answered, 1 the plan or
/// the checkout could not be read, 2 usage.
int run(std::span<const std::string> tail);

}  // namespace jiv::front::gate_verbs::plan_fidelity
