#pragma once
// One history card: a line per question the records answer about a session,
// each saying where its value came from or why there is none.

#include <string>
#include <string_view>
#include <vector>

#include "history/agents_history/discovery.h"
#include "history/agents_history/sources.h"

namespace jiv::agents_history::render {

/// The card's lines, without line feeds.
std::vector<std::string> card(std::string_view session, const Sources& sources, const TranscriptFacts* facts);

/// The session rows in stage order (think, blueprint, do, review, ship, then the
/// rest), graph order kept within a stage.
std::vector<const Json*> ordered_stage_rows(std::vector<const Json*> rows);

}  // namespace jiv::agents_history::render
