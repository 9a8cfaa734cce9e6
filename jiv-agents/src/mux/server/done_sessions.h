#pragma once
// The harness sessions the backlog has finished with: sessions recorded on a
// node that is done, merged or completed. A restore brings none of them back.

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/backlog_view/scope.h"
#include "board/backlog_view/side_facts.h"

namespace jiv::backlog_view {

/// (harness, session id), as `done_session_ids_in` gives them.
using DoneSessions = std::set<std::pair<std::string, std::string>>;

/// The finished sessions of the graph at `graph_path()`; none when it cannot be read.
DoneSessions done_session_ids();

}  // namespace jiv::backlog_view
