#pragma once
// The session cost report the machine watch takes on every tick: per live
// session what its processes cost, the sessions whose processes are gone and
// the processes holding the most memory. It reads the registry, the roster,
// the mux sidecars, the backlog's open work phases and the test-run claims,
// and writes nothing. Its command lines are the census's as they stand, so it
// is never written to a log line here.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "session/session_cost/attribution.h"

namespace jiv::session_cost {

/// The open work phases of the backlog rows of `graph_path`, in row order and
/// phase order (think, blueprint, execute, review, ship); none when the store
/// has no database; "{path}: sqlite: {error}" when it has one that cannot be read.
Result<std::vector<PhaseRow>, std::string> open_phase_rows(const std::filesystem::path& graph_path);

/// The pids the live "test:" claims name by a holder "test-run:{pid}[:...]"; an
/// unreadable listing names none.
std::set<std::uint32_t> test_pids();

/// {"sessions", "unresolved", "top_rss"} of the census, or the backlog store's error.
Result<json_text::Json, std::string> price(const paths::AgentsHome& home, const std::vector<census::ProcRow>& census);

}  // namespace jiv::session_cost
